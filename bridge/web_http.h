// HTTP for the web page and its API, on the bridge's routes (bridge/http.h):
// the headers that keep the page safe to expose (a Content-Security-Policy
// that allows no inline script, nosniff, no framing), and the conditional
// answers (304) by ETag and Last-Modified. Nothing of a request ever names a
// file: the page's files are a fixed table read once at start.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/http.h"
#include "bridge/web_api.h"

namespace korval::bridge {

// "Sat, 19 Dec 2026 08:30:00 GMT" and back.
std::string HttpDate(std::chrono::system_clock::time_point when);
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

// Whether the client's copy (If-None-Match, else If-Modified-Since) is
// still good for a reply with these validators.
bool NotModified(const HttpRequest& request, const ApiReply& reply);

// The response of an API reply (JSON), 304 when not modified.
HttpResponse ApiResponse(const HttpRequest& request, const ApiReply& reply);

// The page's policy: scripts, styles and everything else only from the
// bridge itself, nothing inline, never inside another site's frame.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Adds the headers of every response of the page and the API.
void AddSafetyHeaders(HttpResponse& response);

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
  const std::vector<WebFile>& all() const { return files_; }
  const std::vector<std::string>& missing() const { return missing_; }
  void Add(WebFile file);

 private:
  std::vector<WebFile> files_;
  std::vector<std::string> missing_;
};

// The response for one of the page's files, 304 when the client has it.
HttpResponse FileResponse(const HttpRequest& request, const WebFile& file);

}  // namespace korval::bridge
