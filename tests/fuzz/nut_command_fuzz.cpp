// What NUT clients send the bridge's NUT listener, taken in as the bridge
// takes it: lines cut at LF (a longer line than the listener's limit drops the
// connection), each handled by the client's session. Two clients from two
// addresses share one server context (the logins and the LOGIN failures), and
// time moves on 400 ms per line, so that the held answers after failed
// LOGINs come and go.
//
// Input: the bytes both clients send, in turns: the byte 1E hands over from
// the one client to the other (the first part is the first client's).
//
// Beyond crashes: every reply is whole lines, LF-ended, without another
// control character (what a client sent never splits or forges a reply
// line); every word of a command line, quoted as the bridge quotes values,
// reads back as one word that quotes the same again; and a client that goes
// leaves no login behind.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/nut_session.h"
#include "bridge/settings.h"
#include "tests/fuzz/fuzz_support.h"

namespace korval::bridge {
namespace {

DeviceView MakeView() {
  DeviceView view;
  for (int i = 0; i < 2; ++i) {
    UpsDevice d;
    d.group = 7001;
    d.address = "127.0.0." + std::to_string(i + 5);
    d.displayName = i == 0 ? "ups" : "Lab \"UPS\"\x85";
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

void CheckReply(const NutSession::Reply& reply) {
  const std::string& text = reply.text;
  KORVAL_FUZZ_REQUIRE(text.empty() || text.back() == '\n');
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    KORVAL_FUZZ_REQUIRE(c == '\n' || (byte >= 0x20 && byte != 0x7F));
  }
}

void CheckWords(std::string_view line) {
  const auto words = SplitWords(line);
  if (!words)
    return;
  for (const std::string& word : *words) {
    const std::string quoted = Quote(word);
    const auto back = SplitWords(quoted);
    KORVAL_FUZZ_REQUIRE(back.has_value() && back->size() == 1);
    KORVAL_FUZZ_REQUIRE(Quote(back->front()) == quoted);
  }
}

}  // namespace
}  // namespace korval::bridge

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korval;
  using namespace korval::bridge;
  static const DeviceView view = MakeView();
  ManualClock clock(46000.5);
  NutContext context;
  context.devices = []() -> const DeviceView& { return view; };
  context.clock = &clock;
  context.monitorUser = "monitor";
  context.monitorPassword = "secret";
  context.tlsAvailable = size % 2 == 0;
  const size_t maxLine = BridgeSettings{}.maxLineLength;

  std::unique_ptr<NutSession> clients[2] = {std::make_unique<NutSession>(context, "127.0.0.1"),
                                            std::make_unique<NutSession>(context, "127.0.0.2")};
  std::string received[2];  // what each client sent that no LF ended yet
  const auto parts = fuzz::SplitParts({data, size}, 256);
  for (size_t part = 0; part < parts.size(); ++part) {
    const size_t current = part % 2;
    if (!clients[current])
      continue;
    std::string& pending = received[current];
    pending.append(parts[part]);
    size_t start = 0;
    for (size_t end; clients[current] && (end = pending.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const std::string_view line(pending.data() + start, end - start);
      if (line.size() > maxLine) {
        clients[current].reset();  // dropped
        break;
      }
      CheckWords(line);
      const NutSession::Reply reply = clients[current]->Handle(line);
      CheckReply(reply);
      if (reply.close)
        clients[current].reset();
      clock.Advance(std::chrono::milliseconds(400));
    }
    pending.erase(0, std::min(start, pending.size()));
    if (pending.size() > maxLine)
      clients[current].reset();
  }
  clients[0].reset();
  clients[1].reset();
  KORVAL_FUZZ_REQUIRE(context.logins.empty());
  return 0;
}
