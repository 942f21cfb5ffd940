// The bridge's HTTP side as plain values: a request head read into an
// HttpRequest, a table of routes that turns it into an HttpResponse, and the
// response written out. No I/O here; the bridge owns the sockets, and it
// checks TLS and authentication once for every route before it dispatches.
//
// Adding a route: router.Get("/path", handler) for one path, or
// router.GetPrefix("/api/v1/", handler) for a whole tree; a handler gets the
// request and returns the response (status, type, body). A handler that sets
// HttpResponse::next makes a stream (server-sent events and the like).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korval::bridge {

inline constexpr size_t kMaxRequestHead = 8192;
inline constexpr size_t kMaxRequestBody = 65536;

struct HttpRequest {
  std::string method;  // as sent, upper case for the known ones ("GET", "HEAD", "POST")
  std::string target;  // as sent: path and query
  std::string path;    // target up to "?", percent-escapes left as they are
  std::string query;   // after "?", without it; empty when none
  // Header names in lower case, values without the blanks around them, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;     // Content-Length bytes after the head
  std::string peer;     // the client's numeric address
  bool secure = false;  // came over TLS

  // The first header of this name (any case), or nullptr.
  const std::string* Header(std::string_view name) const;
  // The value of name=value in the query, percent-escapes and "+" decoded.
  std::optional<std::string> QueryValue(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  // Further header lines ("Name", "value"); Content-Type, Content-Length and
  // Connection are written by the bridge.
  std::vector<std::pair<std::string, std::string>> headers;
  // A stream: the head goes out without a length, then body, and the
  // connection stays open. The bridge calls next() about once a second and
  // sends what it returns; nullopt ends the stream. A client that lets more
  // than the bridge's output limit pile up unsent is dropped.
  std::function<std::optional<std::string>()> next;
};

// A plain-text response ("not found\n" and the like).
HttpResponse TextResponse(int status, std::string body);

// Where a request head ends (after the empty line), or nullopt while it is incomplete.
std::optional<size_t> RequestHeadEnd(std::string_view received);

// Reads a request head (up to and with its empty line); nullopt when it is
// not HTTP/1.x.
std::optional<HttpRequest> ParseHttpRequest(std::string_view head);

// The body length the head announces: 0 without Content-Length, nullopt when
// it is unreadable, chunked, or over kMaxRequestBody.
std::optional<size_t> RequestBodyLength(const HttpRequest& request);

// "404 Not Found" and so on.
std::string_view ReasonPhrase(int status);

// The bytes of a response: the head, and the body unless headOnly. Every
// response closes the connection after it, except a stream, which stays.
std::string SerializeHttpResponse(const HttpResponse& response, bool headOnly);

class HttpRouter {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // method: "GET" (HEAD is answered by the same handler without the body),
  // "POST", ... A later route for the same path and method replaces the earlier.
  void Add(std::string method, std::string path, Handler handler);
  void Get(std::string path, Handler handler) { Add("GET", std::move(path), std::move(handler)); }
  // Every path that starts with prefix, when no exact route matches; the
  // longest prefix wins.
  void AddPrefix(std::string method, std::string prefix, Handler handler);
  void GetPrefix(std::string prefix, Handler handler) {
    AddPrefix("GET", std::move(prefix), std::move(handler));
  }

  // 404 when no route has the path, 405 (with Allow) when none has the method.
  HttpResponse Dispatch(const HttpRequest& request) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace korval::bridge
