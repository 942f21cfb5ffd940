/*
 * Builds the responses for the page's files and for the JSON answers. NotModified compares a
 * reply's tag or time with what the client sent; on a match the response becomes a 304 without a
 * body, while the validators and the fixed headers are added either way. WebFiles reads a fixed
 * table of files into memory and tags them on the way in. FileResponse serves that copy, so a file
 * changed on disk does not show until it is loaded again.
 */
#include "bridge/web_http.h"

#include <cstdio>
#include <ctime>

#include "common/platform/files.h"

namespace korval::bridge {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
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
  // For "a", W/"b" the first piece ends at the comma at 3, the second runs from 4 to the header's
  // end at 10; start then becomes 11 and the loop stops.
  size_t start = 0;
  while (start <= header.size()) {
    const size_t comma = std::min(header.find(',', start), header.size());
    if (Opaque(header.substr(start, comma - start)) == mine)
      return true;
    start = comma + 1;
  }
  return false;
}

void AddValidators(HttpResponse& response, const std::string& etag,
                   const std::optional<std::chrono::system_clock::time_point>& modified) {
  response.headers.emplace_back("Cache-Control", "no-cache");
  if (!etag.empty())
    response.headers.emplace_back("ETag", etag);
  if (modified)
    response.headers.emplace_back("Last-Modified", HttpDate(*modified));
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

// English names whatever the locale, indexed by tm_mon, where 0 is January; the weekdays below go
// by tm_wday, where 0 is Sunday.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

}  // namespace

void AddSafetyHeaders(HttpResponse& response) {
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
  response.headers.emplace_back("X-Frame-Options", "DENY");
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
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
  // The length is tested first because the fixed offsets rely on it: day at 5, month at 8, year at
  // 12, time from 17, zone at 25.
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
  // A field with a non-digit came back as -1; for the year that is -1901 after the subtraction, so
  // the test against 70 catches it along with the years before 1970.
  if (month < 0 || tm.tm_mday < 1 || tm.tm_year < 70 || tm.tm_hour < 0 || tm.tm_min < 0 ||
      tm.tm_sec < 0) {
    return std::nullopt;
  }
  tm.tm_mon = month;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

bool NotModified(const HttpRequest& request, const ApiReply& reply) {
  if (reply.status != 200)
    return false;
  // The tag header decides alone: when it is present and does not match, If-Modified-Since is not
  // looked at.
  if (const std::string* match = request.Header("if-none-match"))
    return !reply.etag.empty() && TagMatches(*match, reply.etag);
  const std::string* since = request.Header("if-modified-since");
  if (since == nullptr || !reply.lastModified)
    return false;
  const auto when = ParseHttpDate(*since);
  // The client's date has whole seconds: a change at 08:30:00.7 was sent as 08:30:00 and, without
  // the floor, would look newer than the client's copy on each request.
  return when && std::chrono::floor<std::chrono::seconds>(*reply.lastModified) <= *when;
}

HttpResponse ApiResponse(const HttpRequest& request, const ApiReply& reply) {
  HttpResponse response;
  response.status = NotModified(request, reply) ? 304 : reply.status;
  response.contentType = "application/json; charset=utf-8";
  if (response.status != 304)
    response.body = reply.body;
  AddValidators(response, reply.etag, reply.lastModified);
  AddSafetyHeaders(response);
  return response;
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

// Replaces whatever tag came in with one made from the body. Growing the vector can move its
// elements, so a pointer from Find must not be kept across an Add.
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

HttpResponse FileResponse(const HttpRequest& request, const WebFile& file) {
  // Just the tag is set, so If-Modified-Since cannot give a 304 for a file.
  ApiReply validators;
  validators.etag = file.etag;
  HttpResponse response;
  response.status = NotModified(request, validators) ? 304 : 200;
  response.contentType = file.type;
  if (response.status != 304)
    response.body = file.body;
  AddValidators(response, file.etag, std::nullopt);
  AddSafetyHeaders(response);
  return response;
}

}  // namespace korval::bridge
