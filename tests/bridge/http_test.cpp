// The HTTP side: request heads as clients send them, the routes that answer
// them, and streams, over real TCP on loopback where the connection matters.
#include "bridge/http.h"

#include "tests/bridge/bridge_fixture.h"

namespace korval::bridge::testing {
namespace {

// Parsing, routing and serialising are checked first as plain function calls without a socket. The
// HttpListener fixture then starts a bridge, and its tests add routes to it and talk to its
// metrics port. Each TcpClient there is given a callback to Pump, through which the bridge gets
// its turn while the test talks to it. Stream data moves only when a test calls Timer1Timer
// itself, so the amount sent per tick can be counted.
TEST(HttpRequestHead, ReadsTheRequestLineHeadersAndQuery) {
  const auto request = ParseHttpRequest(
      "GET /api/v1/events?since=2026-12-19T09%3A30%3A00&group=7001&q=a+b HTTP/1.1\r\n"
      "Host: localhost:9393\r\nAuthorization:  Basic eDp5 \r\n\r\n");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(request->path, "/api/v1/events");
  EXPECT_EQ(request->QueryValue("since"), "2026-12-19T09:30:00");
  EXPECT_EQ(request->QueryValue("group"), "7001");
  EXPECT_EQ(request->QueryValue("q"), "a b");
  EXPECT_EQ(request->QueryValue("missing"), std::nullopt);
  ASSERT_NE(request->Header("AUTHORIZATION"), nullptr);
  // The lookup ignores case, and the blanks on both sides of the value are gone.
  EXPECT_EQ(*request->Header("authorization"), "Basic eDp5");
  EXPECT_EQ(RequestBodyLength(*request), 0u);

  // In order: no request line, an unsupported version, a path without its leading slash, a header
  // without a colon, an escape character in a value, and an empty request line.
  for (const char* bad : {"nonsense\r\n\r\n", "GET /x HTTP/2\r\n\r\n", "GET x HTTP/1.1\r\n\r\n",
                          "GET /x HTTP/1.1\r\nNo colon\r\n\r\n",
                          "GET /x HTTP/1.1\r\nX: a\x1b[2Jb\r\n\r\n", "\r\n\r\n"}) {
    EXPECT_FALSE(ParseHttpRequest(bad)) << bad;
  }
  // Bare LF line ends and HTTP/1.0 are accepted too.
  const auto posted = ParseHttpRequest("POST /x HTTP/1.0\nContent-Length: 12\n\n");
  ASSERT_TRUE(posted);
  EXPECT_EQ(RequestBodyLength(*posted), 12u);
  // These heads still parse; only the body length is refused. The nullopt differs from 0, which
  // means that there is no body.
  for (const char* head : {"POST /x HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n",
                           "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
                           "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"}) {
    const auto r = ParseHttpRequest(head);
    ASSERT_TRUE(r) << head;
    EXPECT_EQ(RequestBodyLength(*r), std::nullopt) << head;
  }
}

TEST(HttpRoutes, ExactPathsThenTheLongestPrefixThenTheirErrors) {
  HttpRouter router;
  // The body names the handler that ran and the path it saw, so a wrong match shows up in the
  // text.
  const auto says = [](std::string what) {
    return [what](const HttpRequest& r) { return TextResponse(200, what + " " + r.path); };
  };
  router.Get("/", says("index"));
  router.Get("/metrics", says("metrics"));
  router.GetPrefix("/api/", says("api"));
  // Registered after the shorter prefix, so a router taking the first match would answer "api" for
  // /api/v1/ups/7001.
  router.GetPrefix("/api/v1/", says("v1"));
  router.Add("POST", "/api/v1/command", says("post"));
  router.Get("/metrics", says("metrics again"));  // replaces the first

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // A GET route also serves HEAD. /api/v1/command has an exact route, so GET there gives 405 and
  // does not fall back to the "v1" prefix.
  const Case cases[] = {
      {"GET", "/", 200, "index /"},
      {"HEAD", "/metrics", 200, "metrics again /metrics"},
      {"GET", "/api/v1/ups/7001", 200, "v1 /api/v1/ups/7001"},
      {"GET", "/api/v2", 200, "api /api/v2"},
      {"POST", "/api/v1/command", 200, "post /api/v1/command"},
      {"GET", "/api/v1/command", 405, nullptr},
      {"POST", "/metrics", 405, nullptr},
      {"GET", "/metricsx", 404, nullptr},
      {"GET", "/ap", 404, nullptr},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.path = c.path;
    const HttpResponse response = router.Dispatch(request);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    if (c.body != nullptr) {
      EXPECT_EQ(response.body, c.body);
    }
  }
  HttpRequest post;
  post.method = "POST";
  post.path = "/metrics";
  const HttpResponse refused = router.Dispatch(post);
  ASSERT_EQ(refused.headers.size(), 1u);
  // The 405 reply lists the methods that the path does take.
  EXPECT_EQ(refused.headers[0].second, "GET, HEAD");
}

TEST(HttpResponseBytes, HeadAndBodyWithoutABreakFromAHandler) {
  HttpResponse response = TextResponse(404, "not found\n");
  response.headers.emplace_back("X-Name", "a\r\nSet-Cookie: b");
  // CR and LF each become a space, hence the two before Set-Cookie, and the value stays on one
  // header line.
  EXPECT_EQ(SerializeHttpResponse(response, false),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 10\r\nX-Name: a  Set-Cookie: b\r\nConnection: close\r\n\r\n"
            "not found\n");
  EXPECT_EQ(SerializeHttpResponse(response, true).find("not found\n"), std::string::npos);
}

class HttpListener : public BridgeTest {
 protected:
  void SetUp() override {
    Settings("");
    Start();
  }
  std::string Exchange(const std::string& request) {
    TcpClient client(bridge->MetricsPort(), [this] { Pump(); });
    client.Send(request);
    // The condition never holds, so the read does not stop at a partial reply.
    return client.ReadUntil([](const std::string&) { return false; });
  }
};

TEST_F(HttpListener, AddedRoutesAreServedWithTheirBody) {
  bridge->Routes().Add("POST", "/echo", [](const HttpRequest& r) {
    return TextResponse(200, r.peer + ":" + r.body);
  });
  const std::string reply = Exchange("POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(reply.substr(reply.size() - 15), "127.0.0.1:hello") << reply;
  // Only the head is sent: the declared 70000 bytes are enough for the 413.
  EXPECT_EQ(
      Exchange("POST /echo HTTP/1.1\r\nContent-Length: 70000\r\n\r\n").rfind("HTTP/1.1 413 ", 0),
      0u);
}

TEST_F(HttpListener, AStreamFlowsUntilItsClientFallsBehind) {
  int fed = 0;
  bridge->Routes().Get("/stream", [&fed](const HttpRequest&) {
    HttpResponse response;
    response.contentType = "text/event-stream";
    response.body = ": hello\n\n";
    // Never returns nullopt, so the stream has no end of its own. A piece is 6 + 20000 + 2 = 20008
    // bytes.
    response.next = [&fed]() -> std::optional<std::string> {
      ++fed;
      return "data: " + std::string(20000, 'x') + "\n\n";
    };
    return response;
  });
  TcpClient reader(bridge->MetricsPort(), [this] { Pump(); });
  reader.Send("GET /stream HTTP/1.1\r\n\r\n");
  const std::string head =
      reader.ReadUntil([](const std::string& r) { return r.find(": hello") != std::string::npos; });
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  // One tick brings exactly one piece.
  bridge->Timer1Timer();
  EXPECT_EQ(reader.ReadUntil([](const std::string& r) { return r.size() >= 20008; }).size(),
            20008u);

  TcpClient sleeper(
      bridge->MetricsPort(), [this] { Pump(); }, "127.0.0.1", 4096);
  sleeper.Send("GET /stream HTTP/1.1\r\n\r\n");
  for (int i = 0; i < 20; ++i)
    Pump();
  // Far more than the system takes in for a client that does not read.
  for (int i = 0; i < 400 && bridge->Counters().droppedSlow == 0; ++i) {
    bridge->Timer1Timer();
    Pump();
    // The reader takes its piece on every tick; left unread, it would fall behind like the sleeper
    // and spoil the count of one drop.
    reader.ReadUntil([](const std::string& r) { return r.size() >= 20008; });
  }
  EXPECT_EQ(bridge->Counters().droppedSlow, 1u);
  EXPECT_TRUE(sleeper.ClosedByPeer());
  EXPECT_FALSE(reader.closed());
  // The connection still open is the reader's.
  EXPECT_EQ(bridge->Counters().openMetrics, 1u);
}

}  // namespace
}  // namespace korval::bridge::testing
