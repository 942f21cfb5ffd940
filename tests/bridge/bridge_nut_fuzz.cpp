// libFuzzer target for what clients send the bridge: NUT command lines to a
// session, HTTP request heads through a router, and the [Bridge] texts of addresses and
// networks. Nothing may crash or read out of bounds whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/http.h"
#include "bridge/metrics.h"
#include "bridge/nut_session.h"
#include "bridge/settings.h"

namespace {

using namespace korval;
using namespace korval::bridge;

DeviceView MakeView() {
  DeviceView view;
  for (int i = 0; i < 2; ++i) {
    UpsDevice d;
    d.group = 7001;
    d.address = "127.0.0." + std::to_string(i + 5);
    d.displayName = i == 0 ? "ups" : "Lab \"UPS\"";
    d.number = static_cast<size_t>(i);
    d.hasData = i == 0;
    d.record.LastReply = 46000.5;
    d.record.DeviceKind = kKindSAgent;
    d.record.UpsFault = 1;
    view.devices.push_back(d);
  }
  AssignUpsNames(view.devices);
  return view;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const DeviceView view = MakeView();
  static const ManualClock clock(46000.5);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  NutContext context;
  context.devices = []() -> const DeviceView& { return view; };
  context.clock = &clock;
  context.monitorUser = "monitor";
  context.monitorPassword = "secret";
  {
    NutSession session(context, "127.0.0.1");
    size_t start = 0;
    while (start <= input.size()) {
      size_t end = input.find('\n', start);
      if (end == std::string_view::npos)
        end = input.size();
      if (session.Handle(input.substr(start, end - start)).close)
        break;
      start = end + 1;
    }
  }
  if (!context.logins.empty())
    __builtin_trap();  // a closed session must leave no login behind
  if (const auto end = RequestHeadEnd(input)) {
    if (const auto request = ParseHttpRequest(input.substr(0, *end))) {
      RequestBodyLength(*request);
      request->QueryValue("since");
      HttpRouter router;
      router.Get("/metrics", [](const HttpRequest&) {
        return TextResponse(200, MetricsText(view, BridgeCounters{}));
      });
      router.GetPrefix("/api/", [](const HttpRequest& r) { return TextResponse(200, r.path); });
      SerializeHttpResponse(router.Dispatch(*request), request->method == "HEAD");
    }
  }
  LabelValue(input);
  ParseListenAddress(input, 3493);
  ClientNetworks networks;
  if (networks.Parse(input))
    networks.Allows(input);
  return 0;
}
