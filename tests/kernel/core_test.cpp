// The kernel object driven tick by tick: start-up, rotation and settling, the
// poll of each kind, learning, the link check, the data log and the monthly
// maintenance, all on real files in a temporary data root.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>

#include "kernel/core.h"
#include "kernel/data_log.h"
#include "kernel/requests.h"
#include "tests/kernel/core_harness.h"
#include "tests/kernel/fixtures/hex_fixture.h"

namespace korval::kernel {
namespace {

using namespace std::chrono_literals;
using korval::testing::GetBytes;
using korval::testing::PutBytes;
using testing::KernelHarness;
using testing::ReadLinesOf;
namespace fs = std::filesystem;

// The smallest reply these tests need: 30 bytes that begin with "QVTR" and close with "END" in the
// last three places. Bytes not set here stay zero, so the voltage's high byte is 0 and the value
// reads as 230.
std::vector<uint8_t> AgentStatusReply() {
  std::vector<uint8_t> reply(30, 0);
  const std::string_view magic = "QVTR";
  std::copy(magic.begin(), magic.end(), reply.begin());
  reply[4] = 0x01;
  reply[6] = 230;  // input voltage, big-endian
  reply[8] = 229;
  reply[12] = 100;
  reply[27] = 'E';
  reply[28] = 'N';
  reply[29] = 'D';
  return reply;
}

// Counts event lines by the two spaces before the name and the " >>  " after it, as in "[09:07:03]
// ups-a >>  On battery". Searching for the bare name would also count a line whose text or longer
// name contains it.
size_t LinesNaming(const std::vector<std::string>& lines, const std::string& name) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find("  " + name + " >>  ") != std::string::npos;
  });
}

// The first argument names the group, and further ones leave the port as it is. Text that is not
// wholly a number gives group 0, for which no local port is bound, though its directory "0/" is
// still made.
TEST(KernelStartUp, GroupPortFromTheCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    uint16_t port;
    std::vector<uint16_t> bound;
  };
  // Numbers outside 16 bits wrap instead of being refused: 70000 - 65536 = 4464, and -1 becomes
  // 65535. Both are then bound and name the group directory like an ordinary port.
  const Case cases[] = {
      {{}, 0, {}},
      {{"abc"}, 0, {}},
      {{"12x"}, 0, {}},
      {{"7001", "9"}, 7001, {7001}},
      {{"70000"}, 70000 & 0xFFFF, {70000 & 0xFFFF}},
      {{"-1"}, 65535, {65535}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.front());
    KernelHarness kernel(c.arguments);
    kernel.Start();
    // Binding the port and making the directory are checked after one tick, since the start-up
    // work is done there and not in Start.
    kernel.Tick();
    EXPECT_EQ(kernel.core->GroupPort(), c.port);
    EXPECT_EQ(kernel.endpoint.localPorts, c.bound);
    const std::string group = kernel.dataRoot + std::to_string(c.port) + "/";
    EXPECT_EQ(kernel.core->GroupDirectory(), group);
    EXPECT_TRUE(fs::is_directory(group));
  }
}

// With no list files present, the start-up tick creates both as empty files and has no device to
// poll, so nothing is sent.
TEST(KernelStartUp, FreshDisplayFileAndEmptyListsInTheGroupDirectory) {
  KernelHarness kernel;
  // A longer file from an earlier run would keep its tail if it were only overwritten.
  PutBytes(kernel.GroupPath() + "DisData.Dat", std::string(6000, '\xFF'));
  kernel.Start();
  kernel.Tick();
  EXPECT_EQ(kernel.core->TickCount(), 1u);
  EXPECT_EQ(kernel.core->ListSeparator(), ";");
  EXPECT_EQ(GetBytes(kernel.GroupPath() + "IPList.txt"), "");
  EXPECT_EQ(GetBytes(kernel.GroupPath() + "UPSNameList.txt"), "");
  EXPECT_TRUE(kernel.endpoint.sent.empty());

  kernel.Tick();
  const std::string display = GetBytes(kernel.GroupPath() + "DisData.Dat");
  // Encoded after the tick, so the expected bytes describe the same table state that the tick
  // wrote out.
  const auto table = EncodeDeviceTable(kernel.core->Table());
  // An assertion that stops the test, because the comparison below walks the display text for the
  // length of the table and would run past the end of a shorter file.
  ASSERT_EQ(display.size(), kDisplayFileSize);
  // The cast is needed where char is signed: a byte of 0xFF read from the file would otherwise be
  // compared as -1 and never equal 255.
  EXPECT_TRUE(std::equal(table.begin(), table.end(), display.begin(),
                         [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
}

// The ini file lies in the program folder, which is also the data root here, so the group
// directory "7002/" is found below it too.
TEST(KernelStartUp, WithoutUserPathTheProgramFolderIsTheDataRootAndHoldsTheCommunity) {
  KernelHarness kernel({"7002"}, testing::kMarch15Noon, /*writeUserPath=*/false);
  PutBytes(kernel.programFolder + "KORVALManager.ini", "[Kernel]\r\nCommunity=private\r\n");
  PutBytes(kernel.programFolder + "7002/IPList.txt", "127.0.1.1\r\n");
  kernel.Start();
  kernel.Tick();
  EXPECT_EQ(kernel.core->DataRoot(), kernel.programFolder);
  EXPECT_EQ(kernel.core->ListSeparator(), ",");
  ASSERT_EQ(kernel.endpoint.sent.size(), 1u);
  // The system-name probe with a 7-character community.
  const std::vector<uint8_t>& probe = kernel.endpoint.sent[0].bytes;
  // One byte more than the 43-byte probe in the poll test, where no community is configured. The
  // second byte checked below, 0x2A, is 42: the length of what follows the two header bytes, 42 +
  // 2 = 44. The last checked byte, 0x07, is the length of "private".
  ASSERT_EQ(probe.size(), 44u);
  EXPECT_EQ(std::vector<uint8_t>(probe.begin(), probe.begin() + 7),
            (std::vector<uint8_t>{0x30, 0x2A, 0x02, 0x01, 0x00, 0x04, 0x07}));
  EXPECT_EQ(std::string(probe.begin() + 7, probe.begin() + 14), "private");
}

// Two parts: 18 ticks over three devices, which is six visits each, and then a reload to a single
// device. The first part shows the order of service and when settling ends, the second that a
// reload starts settling again.
TEST(KernelRotation, DevicesInTurnQuietWhileSettlingAndOneAfterAReload) {
  KernelHarness kernel;
  kernel.WriteLists({"127.0.1.1", "127.0.1.2", "127.0.1.3"}, {"ups-a", "ups-b", "ups-c"});
  kernel.Start();
  std::vector<uint16_t> served;
  // Each device changes between battery and utility on every visit, so every
  // evaluation has an event to record unless the device is still settling.
  for (int tick = 0; tick < 18; ++tick) {
    // CurrentDevice is read before the tick because the tick moves it on to the next device. For
    // the first tick index 0 is taken by hand, as the lists are read only inside that tick.
    const uint16_t device = tick == 0 ? 0 : kernel.core->CurrentDevice();
    served.push_back(device);
    DeviceRecord& record = kernel.core->Table().records[device];
    // Flips the flag 0, 1, 0 and so on, directly in the live table, in place of decoded replies.
    record.OnBattery = record.OnBattery ? 0 : 1;
    kernel.Tick();
  }
  EXPECT_EQ(served, (std::vector<uint16_t>{0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2}));
  const auto events = ReadLinesOf(kernel.dataRoot + "LastEvent.Txt");
  // The counts differ by one visit: the first device is served by the start-up tick and records
  // its first event at its sixth visit, the other two at their fifth. In six visits that makes one
  // event for ups-a and two for each of the others.
  EXPECT_EQ(LinesNaming(events, "ups-a"), 1u);  // from its sixth visit
  EXPECT_EQ(LinesNaming(events, "ups-b"), 2u);  // from its fifth
  EXPECT_EQ(LinesNaming(events, "ups-c"), 2u);
  // The group's monthly log holds the events of all three devices: 1 + 2 + 2 = 5.
  EXPECT_EQ(ReadLinesOf(kernel.GroupPath() + "202403.CSV").size(), 5u);

  // Slot 40 belongs to no listed device. Marking it makes visible that a reload clears the table
  // beyond the listed devices as well.
  kernel.core->Table().records[40].DeviceKind = kKindVantrox;
  kernel.WriteLists({"127.0.1.3"}, {"solo"});
  // Changing the list files alone is not enough here: command 1 tells the kernel to read them
  // again at its next tick.
  kernel.WriteCommand({1});
  for (int tick = 0; tick < 4; ++tick) {
    kernel.Tick();
    // With one device left the index has to stay at 0; a rotation still counting to three would
    // move on to slots without a device.
    EXPECT_EQ(kernel.core->CurrentDevice(), 0);
    EXPECT_EQ(kernel.endpoint.sent.back().host, "127.0.1.3");
  }
  EXPECT_EQ(kernel.core->Table().records[40].DeviceKind, kKindUnidentified);
  // Four visits after the reload, device 0 is one visit short of settled. Slot 1, no longer listed
  // and so not visited, still has its full count.
  EXPECT_EQ(kernel.core->SettleCountdown(0), 1);
  EXPECT_EQ(kernel.core->SettleCountdown(1), kSettleVisits);
}

// The size and port of a datagram are enough to tell the requests apart. Each case follows one
// device through five visits and expects exactly one datagram per visit.
TEST(KernelPolls, EachKindGetsItsRequestOnEveryVisit) {
  struct Case {
    uint8_t kind;
    bool answering;
    std::vector<std::pair<size_t, uint16_t>> visits;  // datagram size and port
  };
  // An unidentified device is tried both ways in turn: the 43-byte SNMP probe to 161, then the
  // 8-byte agent request to 2601. Once the kind is known, a single protocol is used. For the two
  // SNMP kinds the fifth visit brings a different request, 45 instead of 229 bytes and 215 instead
  // of 452.
  const Case cases[] = {
      {kKindUnidentified, false, {{43, 161}, {8, 2601}, {43, 161}, {8, 2601}, {43, 161}}},
      {kKindAgent, true, {{8, 2601}, {8, 2601}, {8, 2601}, {8, 2601}, {8, 2601}}},
      {kKindVantrox, true, {{229, 161}, {229, 161}, {229, 161}, {229, 161}, {45, 161}}},
      {kKindSAgent, true, {{452, 161}, {452, 161}, {452, 161}, {452, 161}, {215, 161}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    KernelHarness kernel;
    kernel.WriteLists({"127.0.1.5"}, {"ups"});
    kernel.Start();
    for (size_t visit = 0; visit < c.visits.size(); ++visit) {
      // Set before the first tick too: the kind put into the table survives the start-up, so the
      // first visit already sends the request of that kind.
      if (c.answering)
        kernel.Answered(0, c.kind);
      kernel.Tick();
      // Stops the test when a visit sent nothing or twice, since the next lines index sent by the
      // visit number.
      ASSERT_EQ(kernel.endpoint.sent.size(), visit + 1);
      EXPECT_EQ(kernel.endpoint.sent[visit].bytes.size(), c.visits[visit].first);
      EXPECT_EQ(kernel.endpoint.sent[visit].port, c.visits[visit].second);
      EXPECT_EQ(kernel.endpoint.sent[visit].host, "127.0.1.5");
    }
  }
}

// Learning is the old behaviour, switched on in the machine's settings file.
TEST(KernelLearning, WhenSwitchedOnAnUnlistedAgentJoinsBothListsAndIsLogged) {
  // A learned device must end up in step everywhere: the address list, the name list, its own
  // folder with an ini file, and the next free slot of the table.
  KernelHarness kernel;
  kernel.senderRules.learnDevices = true;
  kernel.WriteLists({"127.0.1.40"}, {"first"});
  kernel.Start();
  const std::vector<uint8_t> reply = AgentStatusReply();
  // Before the start-up there is no group directory to learn into.
  kernel.core->NMUDP1DataReceived(reply, "127.0.1.41", kAgentPort);
  // The start-up reads a list of one device, so the reply that came before it has left no trace.
  kernel.Tick();
  EXPECT_EQ(kernel.core->Lists().DeviceCount(), 1u);

  kernel.core->NMUDP1DataReceived(reply, "127.0.1.41", kAgentPort);
  EXPECT_EQ(ReadLinesOf(kernel.GroupPath() + "IPList.txt"),
            (std::vector<std::string>{"127.0.1.40", "127.0.1.41"}));
  // With no name known, the address serves as the name, which keeps both lists at the same number
  // of lines.
  EXPECT_EQ(ReadLinesOf(kernel.GroupPath() + "UPSNameList.txt"),
            (std::vector<std::string>{"first", "127.0.1.41"}));
  const std::string ini = GetBytes(kernel.GroupPath() + "127.0.1.41/KORVAL.ini");
  // Battery dates are whole day numbers. At noon the clock reads 45366.5, and floor drops the half
  // day, leaving 45366 to add the battery life to.
  const int today = static_cast<int>(std::floor(kernel.clock.Now()));
  EXPECT_NE(ini.find("BatteryDate=" + std::to_string(today + kBatteryLifeDays)), std::string::npos);
  // The reply that made the device known is also decoded into its record, so the kind is set
  // without waiting for a second one.
  EXPECT_EQ(kernel.core->Table().records[1].DeviceKind, kKindAgent);
  EXPECT_EQ(kernel.core->Table().records[1].BatteryDate, today + kBatteryLifeDays);
  EXPECT_EQ(kernel.ReportsContaining("learned device 127.0.1.41"), 1u);
}

// Only the device answers: a record changes only for a datagram from a listed
// address and from its protocol's port.
TEST(KernelSenders, OnlyAListedAddressOnItsProtocolsPortChangesARecord) {
  // The fixture is looked up next to this source file, so the test does not depend on the
  // directory it is started from.
  const auto snmp = [] {
    const auto path = fs::path(__FILE__).parent_path() / "fixtures" / "snmpd_full_poll_b.hex";
    return testing::ReadHexFixture(path.string());
  }();
  // Without this check, an unreadable fixture would let the SNMP cases that expect no change pass
  // for the wrong reason.
  ASSERT_FALSE(snmp.empty());
  struct Case {
    const char* name;
    const char* sender;
    uint16_t port;
    bool snmpReply;
    SenderRules rules;
    bool changes;
  };
  const SenderRules strict{};
  SenderRules anyAgentPort;
  anyAgentPort.agentPortCheck = false;
  SenderRules learning;
  learning.learnDevices = true;
  // Each case differs in sender, port, protocol or rules. Two of them mark the limits of the
  // switches: turning agentPortCheck off frees agent replies only, so SNMP from port 40000 is
  // still dropped, and learning does not lift the port check, so an unlisted agent on port 40000
  // is not learned.
  const Case cases[] = {
      {"agent from 2601", "127.0.1.40", kAgentPort, false, strict, true},
      {"agent from another port", "127.0.1.40", 40000, false, strict, false},
      {"agent from the SNMP port", "127.0.1.40", kSnmpPort, false, strict, false},
      {"agent from another port, check off", "127.0.1.40", 40000, false, anyAgentPort, true},
      {"SNMP from 161", "127.0.1.40", kSnmpPort, true, strict, true},
      {"SNMP from the agent port", "127.0.1.40", kAgentPort, true, strict, false},
      {"SNMP from another port, agent check off", "127.0.1.40", 40000, true, anyAgentPort, false},
      {"another address", "127.0.1.99", kAgentPort, false, strict, false},
      {"another address on another port, learning", "127.0.1.99", 40000, false, learning, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelHarness kernel;
    kernel.senderRules = c.rules;
    kernel.WriteLists({"127.0.1.40"}, {"ups"});
    kernel.Start();
    // The start-up tick has to come first, because replies are matched against the device list it
    // reads.
    kernel.Tick();
    // A copy on purpose: a reference would show the record after the reply, and the comparison
    // below would hold it against itself.
    const DeviceRecord record = kernel.core->Table().records[0];
    kernel.core->NMUDP1DataReceived(c.snmpReply ? snmp : AgentStatusReply(), c.sender, c.port);
    const DeviceRecord& after = kernel.core->Table().records[0];
    EXPECT_EQ(after.LastReply != record.LastReply, c.changes);
    // A reply taken for the wrong device, or learned by mistake, would show in the next slot or in
    // a longer list.
    EXPECT_EQ(kernel.core->Table().records[1].LastReply, 0.0);
    EXPECT_EQ(kernel.core->Lists().DeviceCount(), 1u);
    EXPECT_EQ(ReadLinesOf(kernel.GroupPath() + "IPList.txt"),
              (std::vector<std::string>{"127.0.1.40"}));
    // A refused datagram is counted exactly once, and an accepted one does not touch the counter.
    EXPECT_EQ(kernel.core->Gate().Dropped(), c.changes ? 0u : 1u);
  }
}

// Three rounds from 70 addresses give 3 x 70 = 210 drops, while the report names an address once
// and stays silent in later rounds, so a steady stranger does not fill the log.
TEST(KernelSenders, SeventyUnlistedSendersLeaveTheListAsItIsAndAreEachNamedOnce) {
  KernelHarness kernel;
  kernel.WriteLists({"127.0.1.40"}, {"ups"});
  kernel.Start();
  kernel.Tick();
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 70; ++i)
      kernel.core->NMUDP1DataReceived(AgentStatusReply(), "127.0.2." + std::to_string(i + 1),
                                      kAgentPort);
  }
  EXPECT_EQ(ReadLinesOf(kernel.GroupPath() + "IPList.txt"),
            (std::vector<std::string>{"127.0.1.40"}));
  EXPECT_EQ(kernel.core->Gate().Dropped(), 210u);
  EXPECT_EQ(kernel.ReportsContaining("dropped: the address is not in the device list"), 70u);
  EXPECT_EQ(kernel.ReportsContaining("127.0.2.7:2601"), 1u);
}

// Each case looks just before and just after the time-out: 17.2 s and 17.4 s around 17.28 s, then
// 51.8 s and 51.9 s around 51.84 s. The limit grows with the list because a device's turn comes
// less often when there are more of them.
TEST(KernelLink, LostAfterTheTimeoutPerDeviceOnTheMonotonicClock) {
  struct Case {
    std::vector<std::string> devices;
    std::chrono::milliseconds stillUp;
    std::chrono::milliseconds lost;
  };
  // 0.0002 days per listed device: 17.28 s for one, 51.84 s for three.
  const Case cases[] = {
      {{"127.0.1.10"}, 17200ms, 17400ms},
      {{"127.0.1.10", "127.0.1.11", "127.0.1.12"}, 51800ms, 51900ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devices.size());
    KernelHarness kernel;
    kernel.WriteLists(c.devices, c.devices);
    kernel.Start();
    kernel.Tick();  // start-up; then every device answers at once
    for (size_t d = 0; d < c.devices.size(); ++d)
      kernel.Answered(d, kKindAgent);

    kernel.clock.Advance(c.stillUp);
    // Read before the tick, which checks this device and then moves on. With three devices the two
    // looks fall on indexes 1 and 2, which makes no difference as they answered at the same
    // moment.
    uint16_t device = kernel.core->CurrentDevice();
    kernel.Tick();
    EXPECT_EQ(kernel.core->Table().records[device].LinkLost, 0);
    EXPECT_EQ(kernel.core->Table().records[device].DeviceKind, kKindAgent);

    // Adds just the difference, so the total silence is c.lost: 17200 ms + 200 ms = 17400 ms.
    kernel.clock.Advance(c.lost - c.stillUp);
    device = kernel.core->CurrentDevice();
    kernel.Tick();
    EXPECT_EQ(kernel.core->Table().records[device].LinkLost, 1);
    // Losing the link also forgets the kind, so the device is probed afresh and may come back as
    // another kind.
    EXPECT_EQ(kernel.core->Table().records[device].DeviceKind, kKindUnidentified);
  }
}

// Two days are far beyond the 17.28 s time-out, so a check on wall time would report the link lost
// here. The stored wall-clock reply time is expected to stay as it was and not to be shifted along
// with the clock.
TEST(KernelLink, AWallClockJumpLosesNoLink) {
  KernelHarness kernel;
  kernel.WriteLists({"127.0.1.10"}, {"ups"});
  kernel.Start();
  kernel.Tick();
  kernel.Answered(0, kKindAgent);
  const DateTime replied = kernel.core->Table().records[0].LastReply;
  kernel.clock.Set(kernel.clock.Now() + 2.0);  // clock set two days ahead
  kernel.Tick();
  EXPECT_EQ(kernel.core->Table().records[0].LinkLost, 0);
  EXPECT_EQ(kernel.core->Table().records[0].LastReply, replied);
}

// The kernel stopped for 40 s (SIGSTOP, SIGCONT): the loop tells it the ticks
// it missed, and that time does not age its devices' replies. A silence after
// the pause still loses the link after the usual time-out, and a reply heard
// between the pause and the tick is not pushed into the future.
TEST(KernelLink, TheTimeTheKernelWasAwayIsNoSilenceOfItsDevices) {
  const struct {
    const char* what;
    bool answeredAfterThePause;
  } cases[] = {{"last heard before the pause", false}, {"heard again before the tick", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KernelHarness kernel;
    kernel.WriteLists({"127.0.1.10"}, {"ups"});
    kernel.Start();
    kernel.Tick();
    kernel.Answered(0, kKindAgent);
    kernel.clock.Advance(1s);
    kernel.Tick();
    kernel.clock.Advance(40s);  // stopped, then continued
    if (c.answeredAfterThePause)
      kernel.Answered(0, kKindAgent);
    // Reported before the tick, since the tick is what judges the silence. One second of the 40 is
    // left to count as an ordinary gap between ticks.
    kernel.core->TicksMissed(39s);
    kernel.Tick();
    EXPECT_EQ(kernel.core->Table().records[0].LinkLost, 0) << "lost by the kernel's own pause";
    EXPECT_EQ(kernel.core->Table().records[0].DeviceKind, kKindAgent);
    // Of the 40 s, the 39 s missed do not count: the reply is 2 s old at the
    // tick after the pause (or new). The time-out is 17.28 s.
    kernel.clock.Advance(15s);
    // The silence now counts as 2 + 15 = 17 s for the device heard before the pause, and as 15 s
    // for the one heard after it. Both are within 17.28 s.
    kernel.Tick();
    EXPECT_EQ(kernel.core->Table().records[0].LinkLost, 0);
    kernel.clock.Advance(500ms);
    kernel.Tick();
    // Half a second more makes 17.5 s in the first case, past the limit, but 15.5 s in the second.
    EXPECT_EQ(kernel.core->Table().records[0].LinkLost, c.answeredAfterThePause ? 0 : 1);
    kernel.clock.Advance(2s);
    kernel.Tick();
    // The second case reaches 15.5 + 2 = 17.5 s here. Had the missed 39 s been added to a reply
    // heard after the pause, its time would lie in the future and the link would still stand.
    EXPECT_EQ(kernel.core->Table().records[0].LinkLost, 1) << "a silence after the pause counts";
  }
}

// A sample is written when three things hold together: recording is enabled in the device's ini
// file, the device has settled, and its last reply is fresh enough.
TEST(KernelDataLog, OnlyFreshRepliesOfASettledEnabledDeviceAreLogged) {
  KernelHarness kernel;
  kernel.WriteLists({"127.0.1.60"}, {"logged"});
  PutBytes(kernel.GroupPath() + "127.0.1.60/KORVAL.ini", "[Record]\r\nEnable=1\r\n");
  kernel.Start();
  // The folder is the month without a leading zero, the file name the full date.
  const std::string day = kernel.GroupPath() + "127.0.1.60/3/20240315.CSV";
  // One device settles for five visits; then month folder, header, first sample.
  for (int visit = 1; visit <= 8; ++visit) {
    kernel.Answered(0, kKindAgent);
    kernel.Tick();
    // Visit 6 makes the folder, visit 7 the header and visit 8 the first sample, which is why the
    // loop ends at eight and the file then has two lines.
    EXPECT_EQ(fs::exists(kernel.GroupPath() + "127.0.1.60/3"), visit >= 6) << visit;
  }
  ASSERT_EQ(ReadLinesOf(day).size(), 2u);

  // 10 s is past the 9.504 s freshness of one device, within its link time-out.
  kernel.clock.Advance(10s);
  kernel.Tick();
  EXPECT_EQ(ReadLinesOf(day).size(), 2u);
  // Shows that the missing line is due to the old reply alone: after 10 s the link, with its 17.28
  // s, is still up.
  EXPECT_EQ(kernel.core->Table().records[0].LinkLost, 0);

  kernel.Answered(0, kKindAgent);
  kernel.Tick();
  EXPECT_EQ(ReadLinesOf(day).size(), 3u);
}

// Maintenance clears the folder of the month to come, so that its old files do not mix with new
// ones. December is the case where the month number wraps, from 12 to 1.
TEST(KernelMaintenance, DecemberEmptiesTheJanuaryFoldersAndADueBatteryMovesTheRotation) {
  const DateTime december10 = DayNumber(2024, 12, 10) + 0.5;
  KernelHarness kernel({"7001"}, december10);
  kernel.WriteLists({"127.0.1.30", "127.0.1.31", "127.0.1.32"}, {"a", "due", "c"});
  const std::string january = kernel.GroupPath() + "127.0.1.30/1/";
  PutBytes(january + "20250101.CSV", "old");
  // The two names lie on either side of the length rule: six characters are deleted, five are
  // kept.
  PutBytes(january + "abcdef", "six");
  PutBytes(january + "abcde", "five");
  // The folder and the link have names long enough to be deleted. The folder must stay because it
  // is not a file, and of the link just the link itself may go, not the file outside that it
  // points to.
  fs::create_directories(january + "folder1");
  PutBytes(kernel.dataRoot + "outside.txt", "keep");
  fs::create_symlink(kernel.dataRoot + "outside.txt", january + "linked1");
  PutBytes(kernel.GroupPath() + "127.0.1.30/12/20241201.CSV", "this month");
  // Due on the very day the clock shows, the first day on which the reminder has to appear.
  PutBytes(kernel.GroupPath() + "127.0.1.31/KORVAL.ini",
           "[Setting]\r\nBatteryDate=" + std::to_string(DayNumber(2024, 12, 10)) + "\r\n");
  kernel.Start();

  // Nine ticks serve the three devices three times each, so the rotation is back at index 0 and
  // maintenance has not yet run.
  kernel.Tick(9);
  EXPECT_TRUE(fs::exists(january + "20250101.CSV"));
  EXPECT_EQ(kernel.core->CurrentDevice(), 0);
  kernel.Tick();  // the tenth tick
  EXPECT_FALSE(fs::exists(january + "20250101.CSV"));
  EXPECT_FALSE(fs::exists(january + "abcdef"));
  EXPECT_FALSE(fs::is_symlink(january + "linked1"));
  EXPECT_TRUE(fs::exists(january + "abcde"));
  EXPECT_TRUE(fs::is_directory(january + "folder1"));
  EXPECT_TRUE(fs::exists(kernel.dataRoot + "outside.txt"));
  EXPECT_TRUE(fs::exists(kernel.GroupPath() + "127.0.1.30/12/20241201.CSV"));

  const auto events = ReadLinesOf(kernel.dataRoot + "LastEvent.Txt");
  // One reminder for the one due device; the other two, which have no battery date in an ini file,
  // cause none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("  due >>  Replace the battery"), std::string::npos);
  // The tick of the maintenance serves the device whose battery is due.
  EXPECT_EQ(kernel.endpoint.sent.back().host, "127.0.1.31");
  // Without the due battery the tenth tick would serve index 0 and leave 1 as the next. Here it
  // serves index 1 and leaves 2.
  EXPECT_EQ(kernel.core->CurrentDevice(), 2);
}

// An error inside a tick ends that tick only: it is reported, and the next tick
// starts afresh with the state the failed one left.
TEST(KernelHandlers, AnErrorEndsOnlyItsTick) {
  KernelHarness kernel;
  kernel.WriteLists({"127.0.1.90", "127.0.1.91"}, {"A", "B"});
  kernel.Start();
  kernel.Tick();
  ASSERT_EQ(kernel.endpoint.sent.size(), 1u);

  // The second tick is the turn of 127.0.1.91. Its send throws before the endpoint records it, so
  // sent still has one entry afterwards.
  kernel.endpoint.throwOnSend = true;
  kernel.Tick();
  EXPECT_EQ(kernel.ReportsContaining("Timer1Timer: socket gone"), 1u);
  // The failed tick is counted like a good one.
  EXPECT_EQ(kernel.core->TickCount(), 2u);

  kernel.Tick();
  EXPECT_EQ(kernel.core->TickCount(), 3u);
  ASSERT_EQ(kernel.endpoint.sent.size(), 2u);
  // The rotation did not move on when the send failed, so the same device gets its turn again
  // instead of being skipped for a round.
  EXPECT_EQ(kernel.endpoint.sent.back().host, "127.0.1.91");
  // The display file is whole again after the good tick.
  EXPECT_EQ(GetBytes(kernel.GroupPath() + "DisData.Dat").size(), kDisplayFileSize);
}

}  // namespace
}  // namespace korval::kernel
