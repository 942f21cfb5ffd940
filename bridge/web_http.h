// HTTP for the web page and its API: the request head read into method,
// path, query and headers; responses with the headers that keep the page
// safe to expose (a Content-Security-Policy that allows no inline script,
// nosniff, no framing) and the conditional answers (304) by ETag and
// Last-Modified. Nothing of a request ever names a file: the page's files
// are a fixed table read once at start.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/web_api.h"

namespace korval::bridge {

struct WebRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string path;    // without the query, percent-decoding left to the caller
  std::string query;   // after "?", without it
  std::map<std::string, std::string> headers;  // names in lower case, values trimmed
  bool HeadOnly() const { return method == "HEAD"; }
  std::string Header(const std::string& lowerName) const;
};

// nullopt when the request line does not read.
std::optional<WebRequest> ParseWebRequest(std::string_view head);

// The value of name in a query ("a=1&b=x%20y"), percent-decoded and with "+"
// as a blank; nullopt when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);
// "%41" and the like decoded; nullopt for a broken escape or a decoded zero byte.
std::optional<std::string> PercentDecode(std::string_view text);

// "Sat, 19 Dec 2026 08:30:00 GMT" and back.
std::string HttpDate(std::chrono::system_clock::time_point when);
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

// Whether the client's copy (If-None-Match, else If-Modified-Since) is
// still good for a reply with these validators.
bool NotModified(const WebRequest& request, const ApiReply& reply);

// The whole HTTP response of an API reply (JSON), 304 when not modified.
std::string ApiResponse(const WebRequest& request, const ApiReply& reply);

// The page's policy: scripts, styles and everything else only from the
// bridge itself, nothing inline, never inside another site's frame.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The files of the page, served from memory.
struct WebFile {
  std::string path;  // request path: "/", "/app.js", ...
  std::string type;  // Content-Type
  std::string body;
  std::string etag;
};

class WebFiles {
 public:
  // Reads the fixed set of files from folder (ending with "/"); a file that
  // cannot be read is left out and named in missing.
  static WebFiles Load(const std::string& folder);
  const WebFile* Find(std::string_view path) const;
  const std::vector<std::string>& missing() const { return missing_; }
  void Add(WebFile file);

 private:
  std::vector<WebFile> files_;
  std::vector<std::string> missing_;
};

// The response for one of the page's files, 304 when the client has it.
std::string FileResponse(const WebRequest& request, const WebFile& file);

// A plain text response with status, for errors.
std::string TextResponse(const WebRequest& request, int status, std::string_view text,
                         std::string_view extraHeaders = {});

// The head of a Server-Sent Events response; the stream follows.
std::string StreamHead();

}  // namespace korval::bridge
