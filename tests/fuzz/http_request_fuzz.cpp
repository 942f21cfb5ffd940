// What a client sends the bridge's HTTP listener, taken in as the bridge takes
// it: the reads pile up until the request head is complete (or over its
// limit), the head is parsed, the body waits for its Content-Length, and the
// request passes the access check and the real routes (the page's files, the
// JSON API with its queries and history paths, the stream, /metrics) over a
// scratch data root.
//
// Input: byte 0 chooses the connection (bit 0: from another host instead of
// loopback; bit 1: over TLS; bit 2: the listener has a certificate; bit 3:
// basic authentication is required), then the bytes as they arrive, one
// read per part (parts separated by the byte 1E).
//
// Beyond crashes: the head ends at its first empty line and nowhere before;
// a parsed request holds no control character, a target that starts with
// "/", a path and query that make up the target, header names in lower case
// that are found by any case, values without blanks around them, and a body
// length within the limit; every response head is whole CR LF lines, none
// with a line break of its own, and announces the length of its body.
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/http.h"
#include "bridge/http_access.h"
#include "bridge/metrics.h"
#include "bridge/web_site.h"
#include "common/formats/event_journal.h"
#include "tests/fuzz/fuzz_support.h"

namespace korval::bridge {
namespace {

// "secret" for the user "monitor", SHA-256 crypt: cheap enough to try per input.
constexpr const char* kPasswordHash = "$5$fuzzsalt$y/.D.t/pOKTV87QAMAOZhN2D4zsKV8x7LFyEn.kTvv3";
constexpr DateTime kNow = 46010.5;

DeviceView MakeView() {
  DeviceView view;
  for (int i = 0; i < 2; ++i) {
    UpsDevice d;
    d.group = 7001;
    d.address = "127.0.0." + std::to_string(i + 5);
    d.displayName = i == 0 ? "ups" : "Lab \"UPS\"";
    d.number = static_cast<size_t>(i);
    d.hasData = i == 0;
    d.record.LastReply = kNow;
    d.record.DeviceKind = kKindSAgent;
    d.record.OnBattery = 1;
    view.devices.push_back(d);
  }
  AssignUpsNames(view.devices);
  return view;
}

WebFiles PageFiles() {
  WebFiles files;
  files.Add({"/", "text/html; charset=utf-8", "<!doctype html><title>KORVAL</title>", ""});
  return files;
}

// One site and one router for the whole run: the routes read the data root
// and never write it.
struct Site {
  fuzz::Scratch scratch;
  std::string dataRoot = scratch.Fresh();
  DeviceView view = MakeView();
  WebSite site{WebSetup{dataRoot, ",", WebTexts(), PageFiles()}};
  HttpRouter router;

  Site() {
    AppendJournalRecord(dataRoot, MakeJournalRecord(kNow - 0.01, 7001, 0, "127.0.0.5", "ups", 3,
                                                    "On battery"));
    site.AddRoutes(
        router, [this]() -> const DeviceView& { return view; }, [] { return uint64_t{1}; },
        [] { return kNow; });
    router.Get("/metrics",
               [this](const HttpRequest&) { return TextResponse(200, MetricsText(view, {})); });
  }
};

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7F;
}

bool HasControl(std::string_view text) {
  for (char c : text) {
    if (IsControl(c))
      return true;
  }
  return false;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

void CheckHeadEnd(std::string_view received, size_t end) {
  KORVAL_FUZZ_REQUIRE(end >= 2 && end <= received.size());
  const std::string_view head = received.substr(0, end);
  KORVAL_FUZZ_REQUIRE(head.ends_with("\n\n") || head.ends_with("\r\n\r\n"));
  KORVAL_FUZZ_REQUIRE(!RequestHeadEnd(received.substr(0, end - 1)));
}

void CheckRequest(const HttpRequest& request) {
  KORVAL_FUZZ_REQUIRE(!request.method.empty() && request.method.find(' ') == std::string::npos);
  KORVAL_FUZZ_REQUIRE(!request.target.empty() && request.target.front() == '/');
  KORVAL_FUZZ_REQUIRE(request.target.find(' ') == std::string::npos);
  KORVAL_FUZZ_REQUIRE(!HasControl(request.method) && !HasControl(request.target));
  KORVAL_FUZZ_REQUIRE(request.path.find('?') == std::string::npos);
  const bool hasQuery = request.target.find('?') != std::string::npos;
  KORVAL_FUZZ_REQUIRE(request.target == request.path + (hasQuery ? "?" + request.query : ""));
  for (const auto& [name, value] : request.headers) {
    KORVAL_FUZZ_REQUIRE(!name.empty() && name.find(':') == std::string::npos);
    KORVAL_FUZZ_REQUIRE(!HasControl(name) && !HasControl(value));
    for (char c : name)
      KORVAL_FUZZ_REQUIRE(!(c >= 'A' && c <= 'Z'));
    KORVAL_FUZZ_REQUIRE(value.empty() || (value.front() != ' ' && value.front() != '\t' &&
                                          value.back() != ' ' && value.back() != '\t'));
    KORVAL_FUZZ_REQUIRE(request.Header(Upper(name)) != nullptr);
  }
  if (const auto length = RequestBodyLength(request))
    KORVAL_FUZZ_REQUIRE(*length <= kMaxRequestBody);
}

void CheckResponse(const std::string& bytes, const HttpResponse& response, bool headOnly) {
  const size_t headEnd = bytes.find("\r\n\r\n");
  KORVAL_FUZZ_REQUIRE(headEnd != std::string::npos);
  const std::string_view head = std::string_view(bytes).substr(0, headEnd + 2);
  KORVAL_FUZZ_REQUIRE(head.starts_with("HTTP/1.1 "));
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r')
      KORVAL_FUZZ_REQUIRE(i + 1 < head.size() && head[i + 1] == '\n');
    if (head[i] == '\n')
      KORVAL_FUZZ_REQUIRE(i > 0 && head[i - 1] == '\r');
  }
  const std::string_view body = std::string_view(bytes).substr(headEnd + 4);
  if (response.next)
    return;
  const std::string length = "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\n";
  KORVAL_FUZZ_REQUIRE(head.find(length) != std::string_view::npos);
  KORVAL_FUZZ_REQUIRE(headOnly ? body.empty() : body == response.body);
}

// What the bridge does with one connection's reads (HttpRequestIn).
void Connection(Site& site, uint8_t flags, const std::vector<std::string_view>& reads) {
  HttpAccess access;
  access.Configure((flags & 8) != 0 ? "monitor" : "", (flags & 8) != 0 ? kPasswordHash : "",
                   (flags & 4) != 0);
  std::string received;
  for (std::string_view read : reads) {
    received.append(read);
    const auto end = RequestHeadEnd(received);
    if (!end) {
      if (received.size() > kMaxRequestHead)
        return;  // dropped
      continue;
    }
    CheckHeadEnd(received, *end);
    if (*end > kMaxRequestHead)
      return;
    auto request = ParseHttpRequest(std::string_view(received).substr(0, *end));
    std::optional<size_t> bodyLength;
    if (request) {
      CheckRequest(*request);
      bodyLength = RequestBodyLength(*request);
    }
    if (request && bodyLength) {
      if (received.size() < *end + *bodyLength)
        continue;  // the body is still on its way
      request->body = received.substr(*end, *bodyLength);
      request->peer = (flags & 1) != 0 ? "192.0.2.7" : "127.0.0.1";
      request->secure = (flags & 2) != 0;
    }
    HttpResponse response;
    if (!request) {
      response = TextResponse(400, "bad request\n");
    } else if (!bodyLength) {
      response = TextResponse(413, "too large\n");
    } else if (auto refusal = access.CheckNow(*request)) {
      response = *refusal;
    } else {
      response = site.router.Dispatch(*request);
    }
    const bool headOnly = request && request->method == "HEAD";
    CheckResponse(SerializeHttpResponse(response, headOnly), response, headOnly);
    if (response.next && !headOnly) {
      site.site.StreamTick(site.view, kNow, SteadyTime{});
      response.next();
    }
    return;  // one request per connection
  }
}

}  // namespace
}  // namespace korval::bridge

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korval;
  static bridge::Site site;
  if (size == 0)
    return 0;
  const auto reads = fuzz::SplitParts({data + 1, size - 1}, 64);
  bridge::Connection(site, data[0], reads);
  // Streams that ended are forgotten at the next tick.
  site.site.StreamTick(site.view, bridge::kNow, SteadyTime{});
  return 0;
}
