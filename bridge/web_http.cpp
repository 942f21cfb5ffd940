#include "bridge/web_http.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "common/files.h"

namespace korval::bridge {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// Headers of every response of the page and the API.
std::string SafetyHeaders() {
  return std::string("X-Content-Type-Options: nosniff\r\n"
                     "Content-Security-Policy: ") +
         kContentSecurityPolicy +
         "\r\n"
         "X-Frame-Options: DENY\r\n"
         "Referrer-Policy: no-referrer\r\n";
}

std::string Response(const WebRequest& request, int status, std::string_view type,
                     std::string_view body, std::string_view extra) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  if (status != 304) {
    out += "Content-Type: ";
    out += type;
    out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += SafetyHeaders();
  out += extra;
  out += "Connection: close\r\n\r\n";
  if (status != 304 && !request.HeadOnly())
    out += body;
  return out;
}

std::string_view Opaque(std::string_view tag) {
  tag = Trim(tag);
  if (tag.substr(0, 2) == "W/")
    tag.remove_prefix(2);
  return tag;
}

// If-None-Match holds "*" or a list of tags; the comparison is weak.
bool TagMatches(std::string_view header, std::string_view etag) {
  if (Trim(header) == "*")
    return true;
  const std::string_view mine = Opaque(etag);
  size_t start = 0;
  while (start <= header.size()) {
    const size_t comma = std::min(header.find(',', start), header.size());
    if (Opaque(header.substr(start, comma - start)) == mine)
      return true;
    start = comma + 1;
  }
  return false;
}

std::string Validators(const std::string& etag,
                       const std::optional<std::chrono::system_clock::time_point>& modified) {
  std::string out = "Cache-Control: no-cache\r\n";
  if (!etag.empty())
    out += "ETag: " + etag + "\r\n";
  if (modified)
    out += "Last-Modified: " + HttpDate(*modified) + "\r\n";
  return out;
}

struct FileSpec {
  const char* path;
  const char* file;
  const char* type;
};
constexpr FileSpec kFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
    {"/favicon.svg", "favicon.svg", "image/svg+xml"},
};

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

}  // namespace

std::string WebRequest::Header(const std::string& lowerName) const {
  const auto found = headers.find(lowerName);
  return found == headers.end() ? std::string() : found->second;
}

std::optional<WebRequest> ParseWebRequest(std::string_view head) {
  const size_t lineEnd = std::min(head.find('\n'), head.size());
  const std::string_view line = Trim(head.substr(0, lineEnd));
  const size_t space1 = line.find(' ');
  const size_t space2 = space1 == std::string_view::npos ? space1 : line.find(' ', space1 + 1);
  if (space2 == std::string_view::npos || line.substr(space2 + 1).substr(0, 5) != "HTTP/")
    return std::nullopt;
  WebRequest request;
  request.method = std::string(line.substr(0, space1));
  const std::string_view target = line.substr(space1 + 1, space2 - space1 - 1);
  const size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos)
    request.query = std::string(target.substr(question + 1));
  if (request.path.empty() || request.path.front() != '/')
    return std::nullopt;
  size_t start = lineEnd + 1;
  while (start < head.size()) {
    const size_t end = std::min(head.find('\n', start), head.size());
    const std::string_view header = head.substr(start, end - start);
    const size_t colon = header.find(':');
    if (colon != std::string_view::npos)
      request.headers.emplace(Lower(Trim(header.substr(0, colon))),
                              std::string(Trim(header.substr(colon + 1))));
    start = end + 1;
  }
  return request;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
      continue;
    }
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    const int value = std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16);
    if (value == 0)
      return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  size_t start = 0;
  while (start <= query.size()) {
    const size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, end - start);
    const size_t equals = pair.find('=');
    if (pair.substr(0, equals) == name)
      return PercentDecode(equals == std::string_view::npos ? "" : pair.substr(equals + 1))
          .value_or(std::string("\x01"));  // a broken escape reads as a value no parser takes
    start = end + 1;
  }
  return std::nullopt;
}

std::string HttpDate(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
  // IMF-fixdate only: "Sun, 06 Nov 1994 08:49:37 GMT".
  text = Trim(text);
  if (text.size() != 29 || text.substr(25) != " GMT")
    return std::nullopt;
  std::tm tm{};
  int month = -1;
  for (int m = 0; m < 12; ++m) {
    if (text.substr(8, 3) == kMonths[m])
      month = m;
  }
  auto number = [&](size_t at, size_t digits) {
    int value = 0;
    for (size_t i = at; i < at + digits; ++i) {
      if (text[i] < '0' || text[i] > '9')
        return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  tm.tm_mday = number(5, 2);
  tm.tm_year = number(12, 4) - 1900;
  tm.tm_hour = number(17, 2);
  tm.tm_min = number(20, 2);
  tm.tm_sec = number(23, 2);
  if (month < 0 || tm.tm_mday < 1 || tm.tm_year < 70 || tm.tm_hour < 0 || tm.tm_min < 0 ||
      tm.tm_sec < 0) {
    return std::nullopt;
  }
  tm.tm_mon = month;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

bool NotModified(const WebRequest& request, const ApiReply& reply) {
  if (reply.status != 200)
    return false;
  const auto match = request.headers.find("if-none-match");
  if (match != request.headers.end())
    return !reply.etag.empty() && TagMatches(match->second, reply.etag);
  const auto since = request.headers.find("if-modified-since");
  if (since == request.headers.end() || !reply.lastModified)
    return false;
  const auto when = ParseHttpDate(since->second);
  return when && std::chrono::floor<std::chrono::seconds>(*reply.lastModified) <= *when;
}

std::string ApiResponse(const WebRequest& request, const ApiReply& reply) {
  const int status = NotModified(request, reply) ? 304 : reply.status;
  return Response(request, status, "application/json; charset=utf-8", reply.body,
                  Validators(reply.etag, reply.lastModified));
}

WebFiles WebFiles::Load(const std::string& folder) {
  WebFiles files;
  for (const FileSpec& spec : kFiles) {
    const auto body = files::ReadFile(folder + spec.file);
    if (!body) {
      files.missing_.push_back(folder + spec.file);
      continue;
    }
    files.Add({spec.path, spec.type, *body, ""});
  }
  return files;
}

void WebFiles::Add(WebFile file) {
  file.etag = BodyTag(file.body);
  files_.push_back(std::move(file));
}

const WebFile* WebFiles::Find(std::string_view path) const {
  for (const WebFile& file : files_) {
    if (file.path == path)
      return &file;
  }
  return nullptr;
}

std::string FileResponse(const WebRequest& request, const WebFile& file) {
  ApiReply validators;
  validators.etag = file.etag;
  const int status = NotModified(request, validators) ? 304 : 200;
  return Response(request, status, file.type, file.body, Validators(file.etag, std::nullopt));
}

std::string TextResponse(const WebRequest& request, int status, std::string_view text,
                         std::string_view extraHeaders) {
  return Response(request, status, "text/plain; charset=utf-8", text, extraHeaders);
}

std::string StreamHead() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
         "Cache-Control: no-cache\r\n" +
         SafetyHeaders() + "\r\n";
}

}  // namespace korval::bridge
