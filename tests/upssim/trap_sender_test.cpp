// The traps a simulated card sends when what a monitor watches changes, and
// their bytes, read back by the receiver's own decoder.
#include "tools/upssim/trap_sender.h"

#include <gtest/gtest.h>

#include "tools/upssim/simulator.h"
#include "trap/snmp_trap.h"

namespace korval::upssim {
namespace {

// Drives a simulator by its scenario clock and by control lines and records the traps it hands to
// a sink, then encodes one trap in both SNMP versions and decodes it again, and last checks which
// sink addresses are accepted. In the first test the order matters: the sink is set before time
// advances, and the record is cleared between steps so that index 0 belongs to the step just made.
TEST(UpssimTraps, ChangesOfTheScenarioAndTheControlSocketSendTheirTrap) {
  Simulator sim(ParseScenario("device card1 vantrox 127.0.2.3 low_runtime=1795\n"
                              "at 5s card1 utility=fail\n",
                              "t"));
  std::vector<std::pair<std::string, UpsTrap>> sent;
  sim.SetTrapSink([&](const DeviceState& d, UpsTrap t) { sent.emplace_back(d.name, t); });
  sim.AdvanceTo(4000);
  EXPECT_TRUE(sent.empty()) << "a device that does not change sends nothing";
  sim.AdvanceTo(5000);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, UpsTrap::kOnBattery);
  // The runtime falls below low_runtime within seconds on battery.
  sim.AdvanceTo(15000);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[1].second, UpsTrap::kAlarmEntryAdded);
  sent.clear();
  ASSERT_EQ(sim.HandleControlLine("set card1 utility=ok"), std::vector<std::string>{"ok"});
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].second, UpsTrap::kAlarmEntryRemoved);
  // A silent card sends nothing.
  sent.clear();
  // Silence has to come first, because the utility failure after it would otherwise send a trap,
  // as it did at 5 s.
  ASSERT_EQ(sim.HandleControlLine("set card1 silent=1"), std::vector<std::string>{"ok"});
  ASSERT_EQ(sim.HandleControlLine("set card1 utility=fail"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(sent.empty());
}

TEST(UpssimTraps, BothVersionsDecodeAsTheCardsTrapOfRfc1628) {
  DeviceState device;
  device.source = OutputSource::kBattery;
  for (const int version : {0, 1}) {
    SCOPED_TRACE(version);
    const auto bytes =
        EncodeUpsTrap(version, "public", UpsTrap::kOnBattery, "127.0.2.3", 123456, 7, device);
    const auto decoded = trap::DecodeNotification(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->community, "public");
    if (version == 0) {
      EXPECT_EQ(decoded->kind, trap::NotificationKind::TrapV1);
      EXPECT_EQ(decoded->enterprise, (std::vector<uint32_t>{1, 3, 6, 1, 2, 1, 33, 2}));
      EXPECT_EQ(decoded->genericTrap, 6u);
      EXPECT_EQ(decoded->specificTrap, 1u);
    } else {
      EXPECT_EQ(decoded->kind, trap::NotificationKind::TrapV2);
      // The version 2 OID joins what version 1 sends in separate fields: the enterprise, a 0, then
      // the specific number 1.
      EXPECT_EQ(decoded->trapOid, (std::vector<uint32_t>{1, 3, 6, 1, 2, 1, 33, 2, 0, 1}));
    }
  }
}

TEST(UpssimTraps, TheSinkIsALoopbackAddressAndAPort) {
  ASSERT_TRUE(ParseTrapSink("127.0.0.1:16200"));
  EXPECT_EQ(ParseTrapSink("127.0.0.1:16200")->port, 16200);
  // Refused in turn: an address outside loopback, no port, port 0, a port above 65535, a letter
  // after the digits, a host name, and an octet above 255.
  for (const char* bad : {"10.0.0.1:162", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000",
                          "127.0.0.1:16x", "localhost:162", "127.0.0.300:162"})
    EXPECT_FALSE(ParseTrapSink(bad)) << bad;
}

}  // namespace
}  // namespace korval::upssim
