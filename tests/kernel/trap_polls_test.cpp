// Polls that traps ask for through "TrapPoll.Dat": beside the rotation's
// request, bounded per tick and per device, evaluated at the next tick by the
// rotation's rules, and leaving the rotation's own state alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "common/formats/trap_request.h"
#include "kernel/core.h"
#include "kernel/requests.h"
#include "tests/kernel/core_harness.h"

namespace korval::kernel {
namespace {

using namespace std::chrono_literals;
using korval::testing::PutBytes;
using testing::KernelHarness;
using testing::ReadLinesOf;
namespace fs = std::filesystem;

std::vector<uint8_t> AgentReply(bool onBattery) {
  std::vector<uint8_t> reply(30, 0);
  const std::string_view magic = "QVTR";
  std::copy(magic.begin(), magic.end(), reply.begin());
  reply[4] = 0x01;
  reply[6] = 230;
  reply[8] = 229;  // output voltage: not off
  reply[12] = 100;
  reply[18] = onBattery ? 1 : 0;
  reply[27] = 'E';
  reply[28] = 'N';
  reply[29] = 'D';
  return reply;
}

std::string Address(size_t device) { return "127.0.1." + std::to_string(device + 1); }

// A group of n agent devices that have all answered and settled, one second a tick.
struct TrappedGroup {
  explicit TrappedGroup(size_t n) : count(n) {
    std::vector<std::string> addresses;
    std::vector<std::string> names;
    for (size_t d = 0; d < n; ++d) {
      addresses.push_back(Address(d));
      names.push_back("ups-" + std::to_string(d));
    }
    kernel.WriteLists(addresses, names);
    kernel.Start();
    for (size_t tick = 0; tick < kSettleVisits * n; ++tick)
      Tick();
    kernel.endpoint.sent.clear();
  }

  // Every device answered just before the tick (an agent reply on utility).
  void Tick() {
    for (size_t d = 0; d < count; ++d)
      Reply(d, false);
    kernel.Tick();
    kernel.clock.Advance(1000ms);
  }
  void Reply(size_t device, bool onBattery) {
    kernel.core->NMUDP1DataReceived(AgentReply(onBattery), Address(device), kAgentPort);
  }
  void Trap(size_t device) {
    const auto ip = IPv4Bytes(Address(device));
    counters[device] += 1;
    std::vector<TrapPollEntry> entries;
    for (const auto& [d, counter] : counters) {
      const auto bytes = IPv4Bytes(Address(d));
      entries.push_back({{(*bytes)[0], (*bytes)[1], (*bytes)[2], (*bytes)[3]}, counter});
    }
    ASSERT_TRUE(ip);
    ASSERT_TRUE(WriteTrapPollFile(kernel.GroupPath(), entries));
  }
  // The hosts sent to since the last look, in order.
  std::vector<std::string> Sent() {
    std::vector<std::string> hosts;
    for (const auto& datagram : kernel.endpoint.sent)
      hosts.push_back(datagram.host);
    kernel.endpoint.sent.clear();
    return hosts;
  }
  size_t EventLines(size_t device, const std::string& text) const {
    const auto lines = ReadLinesOf(kernel.dataRoot + "LastEvent.Txt");
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find("  ups-" + std::to_string(device) + " >>  " + text) != std::string::npos;
    });
  }

  size_t count;
  KernelHarness kernel;
  std::map<size_t, uint32_t> counters;
};

TEST(KernelTraps, ATrapPollsBesideTheRotationAndTheEventComesAtTheNextTick) {
  TrappedGroup group(64);
  PutBytes(group.kernel.GroupPath() + "127.0.1.64/KORVAL.ini", "[Record]\r\nEnable=1\r\n");
  group.kernel.WriteCommand({3});  // read the device settings again
  group.Tick();
  group.Sent();
  const uint16_t current = group.kernel.core->CurrentDevice();
  ASSERT_LT(current, 60);
  const uint8_t visits = group.kernel.core->VisitCount(63);

  group.Trap(63);
  group.kernel.Tick();
  // The rotation's request first, then the agent poll of the trapped device.
  const auto& sent = group.kernel.endpoint.sent;
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].host, Address(current));
  EXPECT_EQ(sent[1].host, Address(63));
  EXPECT_EQ(sent[1].port, kAgentPort);
  EXPECT_EQ(sent[1].bytes, AgentPoll());
  group.Sent();
  group.Reply(63, true);
  group.kernel.clock.Advance(1000ms);
  EXPECT_EQ(group.EventLines(63, "On battery"), 0u);

  group.kernel.Tick();
  EXPECT_EQ(group.EventLines(63, "On battery"), 1u);
  EXPECT_EQ(group.Sent(), std::vector<std::string>{Address(current + 1)});
  // The rotation went on as it would have without the trap.
  EXPECT_EQ(group.kernel.core->CurrentDevice(), current + 2);
  EXPECT_EQ(group.kernel.core->VisitCount(63), visits);
  EXPECT_EQ(group.kernel.core->SettleCountdown(63), 0);
  EXPECT_FALSE(fs::exists(group.kernel.GroupPath() + "127.0.1.64/3"));  // no data-log line

  // Its next turn sees nothing new: the event is not told twice.
  for (int tick = 0; tick < 64; ++tick) {
    group.Reply(63, true);
    group.kernel.Tick();
    group.kernel.clock.Advance(1000ms);
  }
  EXPECT_EQ(group.EventLines(63, "On battery"), 1u);
}

TEST(KernelTraps, AFloodCostsAtMostTwoDatagramsATickAndOneADeviceInTwoSeconds) {
  TrappedGroup group(64);
  std::map<std::string, int> rotation;
  std::map<std::string, std::vector<int>> extraTicks;
  for (int tick = 0; tick < 128; ++tick) {
    for (size_t d = 0; d < 64; ++d)
      group.Trap(d);
    group.Tick();
    const auto hosts = group.Sent();
    ASSERT_GE(hosts.size(), 1u);
    ASSERT_LE(hosts.size(), 1u + kTrapPollsPerTick);
    ++rotation[hosts[0]];
    for (size_t i = 1; i < hosts.size(); ++i)
      extraTicks[hosts[i]].push_back(tick);
  }
  // The rotation still visits every device every 64 ticks.
  ASSERT_EQ(rotation.size(), 64u);
  for (const auto& [host, visits] : rotation)
    EXPECT_EQ(visits, 2) << host;
  // Every device got its turn of extra polls, none two within 2 s.
  EXPECT_EQ(extraTicks.size(), 64u);
  for (const auto& [host, ticks] : extraTicks)
    for (size_t i = 1; i < ticks.size(); ++i)
      EXPECT_GE(ticks[i] - ticks[i - 1], 2) << host;
  EXPECT_EQ(group.EventLines(0, ""), 0u);
}

TEST(KernelTraps, TrapsBeforeTheStartUnlistedAddressesAndUnchangedCountersAskForNothing) {
  KernelHarness kernel;
  kernel.WriteLists({"127.0.1.1", "127.0.1.2"}, {"ups-0", "ups-1"});
  const TrapPollEntry before[] = {{{127, 0, 1, 2}, 5}};
  fs::create_directories(kernel.GroupPath());
  ASSERT_TRUE(WriteTrapPollFile(kernel.GroupPath(), before));
  kernel.Start();
  kernel.Tick(3);
  EXPECT_EQ(kernel.endpoint.sent.size(), 3u);

  const TrapPollEntry unlisted[] = {{{127, 0, 1, 2}, 5}, {{127, 0, 1, 9}, 1}};
  ASSERT_TRUE(WriteTrapPollFile(kernel.GroupPath(), unlisted));
  kernel.Tick(2);
  EXPECT_EQ(kernel.endpoint.sent.size(), 5u);

  const TrapPollEntry changed[] = {{{127, 0, 1, 2}, 6}, {{127, 0, 1, 9}, 1}};
  ASSERT_TRUE(WriteTrapPollFile(kernel.GroupPath(), changed));
  kernel.Tick();
  ASSERT_EQ(kernel.endpoint.sent.size(), 7u);
  EXPECT_EQ(kernel.endpoint.sent[6].host, "127.0.1.2");
  // A file that is not such a file asks for nothing and forgets nothing.
  PutBytes(kernel.GroupPath() + kTrapPollFileName, "garbage");
  kernel.Tick();
  ASSERT_TRUE(WriteTrapPollFile(kernel.GroupPath(), changed));
  kernel.Tick();
  EXPECT_EQ(kernel.endpoint.sent.size(), 9u);
}

TEST(KernelTraps, ManyAtOnceAreServedOldestFirstAndAReplyLateIsLeftToTheRotation) {
  TrappedGroup group(8);
  for (size_t d : {5, 6, 7})
    group.Trap(d);
  group.Tick();
  auto hosts = group.Sent();
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(hosts.begin() + 1, hosts.end()),
            (std::vector<std::string>{Address(5), Address(6)}));
  // Device 5 traps again at once: its poll waits out the 2 s, 7 goes first.
  group.Trap(5);
  group.kernel.Tick();
  group.kernel.clock.Advance(1000ms);
  hosts = group.Sent();
  EXPECT_EQ(std::vector<std::string>(hosts.begin() + 1, hosts.end()),
            std::vector<std::string>{Address(7)});
  group.kernel.Tick();
  group.kernel.clock.Advance(1000ms);
  hosts = group.Sent();
  EXPECT_EQ(std::vector<std::string>(hosts.begin() + 1, hosts.end()),
            std::vector<std::string>{Address(5)});

  // No reply within the wait: the late one is seen by the rotation's visit only.
  group.kernel.Tick(kTrapReplyTicks + 1);
  EXPECT_FALSE(group.kernel.core->Traps().Awaiting(5));
  group.Reply(5, true);
  group.kernel.Tick();
  EXPECT_EQ(group.EventLines(5, "On battery"), 0u);
}

}  // namespace
}  // namespace korval::kernel
