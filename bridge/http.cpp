/*
 * Takes a request from received bytes to the bytes of its answer, in steps that follow one
 * another: find the end of the head, parse it, learn the length of the body, dispatch to a
 * handler, write out the response. The parsing steps keep nothing between calls and answer nullopt
 * for input that is incomplete or refused. The one lasting state is the router's table, which has
 * to be filled before requests are dispatched. Query escapes are decoded only when a value is
 * asked for, whereas the path is matched against routes exactly as it was sent.
 */
#include "bridge/http.h"

#include <algorithm>

namespace korval::bridge {
namespace {

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Gives 0 to 15 in either case, or -1 for any other character, which is how Unescape tells a real
// escape from a stray "%".
int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// Decodes in one pass: "a%2Fb+c" gives "a/b c", since 2 * 16 + 15 is 47, the code of "/". An
// escape that is cut short or not hex, such as "%4" or "%zz", stays as it is. Decoded text is not
// read again, so "%2541" gives "%41".
std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A header line of a response never carries a line break from a handler.
std::string OneLine(std::string_view text) {
  // A line break inside a name or value would start another header line or end the head early, so
  // each CR and each LF becomes a space.
  std::string out;
  for (char c : text)
    out += c == '\r' || c == '\n' ? ' ' : c;
  return out;
}

}  // namespace

const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameText(key, name))
      return &value;
  }
  return nullptr;
}

std::optional<std::string> HttpRequest::QueryValue(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    // The query is split at "&" and "=" before anything is decoded, so an escaped separator
    // remains part of its value: in "a=1%262&b", a is "1&2". The name b, which has no "=", gives
    // an empty string, while a name that is absent gives nullopt. Of repeated names the first
    // wins.
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t equals = pair.find('=');
    if (Unescape(pair.substr(0, equals)) == name)
      return equals == std::string_view::npos ? std::string() : Unescape(pair.substr(equals + 1));
  }
  return std::nullopt;
}

HttpResponse TextResponse(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

std::optional<size_t> RequestHeadEnd(std::string_view received) {
  const size_t crlf = received.find("\r\n\r\n");
  const size_t lf = received.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos)
    return std::nullopt;
  // Lines may end in CRLF or in a bare LF, and whichever empty line ends first closes the head.
  // The test compares the two ends, crlf + 4 and lf + 2, with 2 taken off both sides: with crlf at
  // 20 and lf at 30, 22 <= 30 holds and the head ends at 24.
  if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf + 2 <= lf))
    return crlf + 4;
  return lf + 2;
}

std::optional<HttpRequest> ParseHttpRequest(std::string_view head) {
  HttpRequest request;
  size_t lineStart = 0;
  bool first = true;
  while (lineStart < head.size()) {
    size_t lineEnd = head.find('\n', lineStart);
    if (lineEnd == std::string_view::npos)
      lineEnd = head.size();
    std::string_view line = head.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.empty())
      break;
    // One control character other than tab refuses the whole head, including a CR in the middle of
    // a line. The cast matters where char is signed: bytes from 0x80 up would be negative, fall
    // below 0x20 and be refused as well.
    for (char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && c != '\t') || byte == 0x7F)
        return std::nullopt;
    }
    if (first) {
      first = false;
      const size_t space1 = line.find(' ');
      // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // from 4. A further space within the target fails the version test, because the text after
      // the second space then does not begin with "HTTP/1.".
      const size_t space2 = space1 == std::string_view::npos ? space1 : line.find(' ', space1 + 1);
      if (space2 == std::string_view::npos || line.substr(space2 + 1).substr(0, 7) != "HTTP/1.")
        return std::nullopt;
      request.method = std::string(line.substr(0, space1));
      request.target = std::string(line.substr(space1 + 1, space2 - space1 - 1));
      if (request.method.empty() || request.target.empty() || request.target.front() != '/')
        return std::nullopt;
      // Only the first "?" divides the target; later ones stay in the query. Without one, substr
      // takes the whole target as the path.
      const size_t question = request.target.find('?');
      request.path = request.target.substr(0, question);
      if (question != std::string::npos)
        request.query = request.target.substr(question + 1);
      continue;
    }
    const size_t colon = line.find(':');
    // A line without a colon, or with nothing before it, refuses the whole request rather than
    // being skipped.
    if (colon == std::string_view::npos || colon == 0)
      return std::nullopt;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), Lower);
    request.headers.emplace_back(std::move(name), std::string(Trim(line.substr(colon + 1))));
  }
  // Still set when the head is empty or begins with an empty line, so there was no request line to
  // read.
  if (first)
    return std::nullopt;
  return request;
}

std::optional<size_t> RequestBodyLength(const HttpRequest& request) {
  // The body is measured by Content-Length alone, so a request with any Transfer-Encoding is
  // refused, even if it gives a length too.
  if (request.Header("transfer-encoding") != nullptr)
    return std::nullopt;
  const std::string* length = request.Header("content-length");
  if (length == nullptr)
    return 0;
  // Nine digits reach at most 999999999, which fits a 32-bit size_t, so the sum below cannot
  // overflow before it is held against kMaxRequestBody. Signs and blanks within the number fail
  // the digit test.
  if (length->empty() || length->size() > 9)
    return std::nullopt;
  size_t value = 0;
  for (char c : *length) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  if (value > kMaxRequestBody)
    return std::nullopt;
  return value;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    // A status not listed still makes a complete status line, such as "HTTP/1.1 418 Unknown".
    default:
      return "Unknown";
  }
}

std::string SerializeHttpResponse(const HttpResponse& response, bool headOnly) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                    std::string(ReasonPhrase(response.status)) + "\r\n";
  out += "Content-Type: " + OneLine(response.contentType) + "\r\n";
  // Taken from the body even when headOnly leaves it out, so HEAD reports the length that GET
  // would send. A stream has no length to give, as its end is not known yet.
  if (!response.next)
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  for (const auto& [name, value] : response.headers)
    out += OneLine(name) + ": " + OneLine(value) + "\r\n";
  // Has to be the last header text, because its double line break closes the head.
  out += response.next ? "Cache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n"
                       : "Connection: close\r\n\r\n";
  if (!headOnly)
    out += response.body;
  return out;
}

void HttpRouter::Add(std::string method, std::string path, Handler handler) {
  // The old route is removed before the strings are moved into the new one, as the comparison
  // still needs them. An exact route and a prefix route with the same text do not replace each
  // other.
  std::erase_if(routes_,
                [&](const Route& r) { return !r.prefix && r.method == method && r.path == path; });
  routes_.push_back({std::move(method), std::move(path), false, std::move(handler)});
}

void HttpRouter::AddPrefix(std::string method, std::string prefix, Handler handler) {
  std::erase_if(routes_,
                [&](const Route& r) { return r.prefix && r.method == method && r.path == prefix; });
  routes_.push_back({std::move(method), std::move(prefix), true, std::move(handler)});
}

HttpResponse HttpRouter::Dispatch(const HttpRequest& request) const {
  // Only this local copy turns into GET; the handler still sees "HEAD" in the request.
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  // The exact routes of the path, else those of its longest prefix.
  const Route* match = nullptr;
  std::vector<const Route*> samePath;
  for (const Route& r : routes_) {
    if (!r.prefix && r.path == request.path)
      samePath.push_back(&r);
  }
  // Prefixes are tried only when no exact route has the path, whatever its method. With POST on
  // exactly "/x" and GET on the prefix "/", a GET of "/x" is answered 405.
  if (samePath.empty()) {
    size_t longest = 0;
    for (const Route& r : routes_) {
      if (r.prefix && request.path.starts_with(r.path) && r.path.size() >= longest)
        longest = r.path.size();
    }
    // A second pass gathers the routes of every method on the winning prefix. For "/api/v1/x" with
    // prefixes "/api/" and "/api/v1/", longest is 8 and only routes of the latter are kept; the
    // shorter prefix is not tried, even if it alone has the method.
    for (const Route& r : routes_) {
      if (r.prefix && r.path.size() == longest && request.path.starts_with(r.path))
        samePath.push_back(&r);
    }
  }
  if (samePath.empty())
    return TextResponse(404, "not found\n");
  for (const Route* r : samePath) {
    if (r->method == method)
      match = r;
  }
  if (match == nullptr) {
    // Routes for GET and then POST on one path give "GET, HEAD, POST".
    std::string allow;
    for (const Route* r : samePath) {
      allow += allow.empty() ? "" : ", ";
      allow += r->method;
      if (r->method == "GET")
        allow += ", HEAD";
    }
    HttpResponse response = TextResponse(405, "not allowed: " + allow + "\n");
    response.headers.emplace_back("Allow", allow);
    return response;
  }
  return match->handler(request);
}

}  // namespace korval::bridge
