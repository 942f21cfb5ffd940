// The kernel command file and the remote commands, through whole ticks: what
// goes out in the command's tick, what the file holds afterwards, and that a
// command which cannot be carried out is reported once and never stays pending.
#include <gtest/gtest.h>

#include <filesystem>

#include "kernel/core.h"
#include "tests/kernel/core_harness.h"

namespace korval::kernel {
namespace {

using testing::KernelHarness;
namespace fs = std::filesystem;

// The command tests write a record into the group's file, run a tick and look at the recorded
// datagrams, the file, the pending command and the reports. Byte 0 of a record is the code, byte 1
// the index of the target in the device list, byte 2 an argument, and a remote command may carry
// an address from byte 3 on. The target's kind is set with Answered before the tick that serves
// the command.
const std::vector<std::string> kThree = {"127.0.1.70", "127.0.1.71", "127.0.1.72"};

class KernelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel.WriteLists(kThree, {"a", "b", "c"});
    kernel.Start();
    kernel.Tick();  // start-up; device 1 is next
    // The start-up tick has already polled device 0; dropping that datagram makes sent[0] the
    // first one a test causes.
    kernel.endpoint.sent.clear();
  }
  KernelHarness kernel;
};

TEST_F(KernelCommands, SelfTestGoesOutAtOnceAndTheTargetIsPolledAgainFourTicksLater) {
  kernel.WriteCommand({0x05, 0x02});
  // The target needs a known kind first: for an unidentified device nothing would go out, as the
  // next test shows.
  kernel.Answered(2, kKindVantrox);
  kernel.Tick();
  ASSERT_EQ(kernel.endpoint.sent.size(), 1u);
  const auto& test = kernel.endpoint.sent[0];
  EXPECT_EQ(test.host, "127.0.1.72");
  EXPECT_EQ(test.port, 161);
  ASSERT_EQ(test.bytes.size(), 55u);
  EXPECT_EQ(test.bytes[13], 0xA3);  // SetRequest
  EXPECT_EQ(test.bytes.back(), 3);  // upsTestGeneralSystemsTest
  EXPECT_EQ(kernel.CommandFile(), (std::vector<uint8_t>{0, 2, 0, 0, 0, 0, 0, 0}));

  // After target 2 the rotation goes on with device 0, so the five ticks serve 0, 1, 2, then 2
  // once more as the fourth, then 0.
  kernel.Tick(5);
  std::vector<std::string> hosts;
  for (size_t i = 1; i < kernel.endpoint.sent.size(); ++i) {
    hosts.push_back(kernel.endpoint.sent[i].host);
  }
  EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.1.70", "127.0.1.71", "127.0.1.72", "127.0.1.72",
                                             "127.0.1.70"}));
}

// Each case aims at device 1 while it is also next in the rotation. A command without a form for
// the target's kind uses up the tick without even a poll, unlike a refused remote command.
TEST_F(KernelCommands, OneTickOneCommand) {
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    uint8_t kind;
    std::vector<uint8_t> datagram;  // empty: nothing at all goes out in that tick
    uint16_t port;
  };
  const Case cases[] = {
      {"agent output off",
       {0x0A, 1, 2},
       kKindAgent,
       {'Q', 'V', 'T', 'S', 0x0C, 0x03, 'E', 'N', 'D'},
       2601},
      {"agent output on",
       {0x0A, 1, 0},
       kKindAgent,
       {'Q', 'V', 'T', 'S', 0x0D, 0x01, 'E', 'N', 'D'},
       2601},
      {"code 11 has no agent form", {0x0B, 1, 0}, kKindAgent, {}, 0},
      {"code 6 has no agent form", {0x06, 1, 0}, kKindAgent, {}, 0},
      {"unidentified device", {0x07, 1, 0}, kKindUnidentified, {}, 0},
      {"code 10 with argument 3", {0x0A, 1, 3}, kKindSAgent, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel.endpoint.sent.clear();
    kernel.WriteCommand(c.record);
    kernel.Answered(1, c.kind);
    kernel.Tick();
    if (c.datagram.empty()) {
      EXPECT_TRUE(kernel.endpoint.sent.empty());
    } else {
      ASSERT_EQ(kernel.endpoint.sent.size(), 1u);
      EXPECT_EQ(kernel.endpoint.sent[0].host, "127.0.1.71");
      EXPECT_EQ(kernel.endpoint.sent[0].port, c.port);
      EXPECT_EQ(kernel.endpoint.sent[0].bytes, c.datagram);
    }
    EXPECT_EQ(kernel.CommandFile()[0], 0);
    EXPECT_EQ(kernel.core->Pending().PendingCommand, 0);
    EXPECT_EQ(kernel.core->CurrentDevice(), 2);  // the rotation goes on after the target
    kernel.Tick(2);                              // back to device 1 for the next case
  }
  EXPECT_EQ(kernel.ReportsContaining("argument 3 defines no request"), 1u);
}

TEST_F(KernelCommands, ARemoteCommandThatNamesAnotherAddressIsRefusedOnce) {
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    bool sent;
  };
  const Case cases[] = {
      {"no address: obeyed", {0x09, 0x02, 0x00, 0, 0, 0, 0}, true},
      {"the target's address", {0x09, 0x02, 0x00, 127, 0, 1, 72}, true},
      {"another device's address", {0x09, 0x02, 0x00, 127, 0, 1, 71}, false},
      {"a part of the address", {0x09, 0x02, 0x00, 0, 0, 0, 72}, false},
      {"a target beyond the list", {0x09, 0x07, 0x00, 127, 0, 1, 72}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel.Answered(2, kKindVantrox);
    kernel.endpoint.sent.clear();
    kernel.reports.clear();
    kernel.WriteCommand(c.record);
    kernel.Tick();
    ASSERT_EQ(kernel.endpoint.sent.size(), 1u);
    // A refused command leaves the tick to its poll, never to another device.
    const bool shutdownSent = kernel.endpoint.sent[0].host == "127.0.1.72" &&
                              kernel.endpoint.sent[0].bytes[13] == 0xA3;
    // An ordinary poll may go to the same host, so the SetRequest byte decides. The host is
    // compared first, which keeps byte 13 from being read in a short agent datagram to another
    // device.
    EXPECT_EQ(shutdownSent, c.sent);
    EXPECT_EQ(kernel.CommandFile()[0], 0);
    EXPECT_EQ(kernel.reports.size(), c.sent ? 0u : 1u);
  }
  // The same refusal again is not reported again.
  kernel.reports.clear();
  // The harness list was just emptied, so finding it still empty shows that the kernel itself
  // remembers what it has reported.
  kernel.WriteCommand(std::end(cases)[-1].record);
  kernel.Tick();
  EXPECT_TRUE(kernel.reports.empty());
}

// Only byte 0 is zeroed, while 7 and 9 stay in the file. The device whose turn it is still gets
// its poll in the same tick.
TEST_F(KernelCommands, CodesThatDoNothingAreStillCleared) {
  for (const uint8_t code : {uint8_t{2}, uint8_t{4}, uint8_t{14}, uint8_t{255}}) {
    SCOPED_TRACE(static_cast<int>(code));
    kernel.endpoint.sent.clear();
    const uint16_t device = kernel.core->CurrentDevice();
    kernel.WriteCommand({code, 0, 7, 9});
    kernel.Tick();
    EXPECT_EQ(kernel.CommandFile(), (std::vector<uint8_t>{0, 0, 7, 9, 0, 0, 0, 0}));
    ASSERT_EQ(kernel.endpoint.sent.size(), 1u);  // the ordinary poll
    EXPECT_EQ(kernel.endpoint.sent[0].host, kThree[device]);
  }
  EXPECT_TRUE(kernel.reports.empty());
}

// Index 9 lies outside the three-device list. All three attempts are dropped, but only the first
// is reported.
TEST_F(KernelCommands, ATargetBeyondTheListIsDroppedAndReportedOnce) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    kernel.endpoint.sent.clear();
    const uint16_t device = kernel.core->CurrentDevice();
    kernel.WriteCommand({0x05, 9});
    kernel.Tick();
    ASSERT_EQ(kernel.endpoint.sent.size(), 1u);
    EXPECT_EQ(kernel.endpoint.sent[0].host, kThree[device]);  // polled as if no command came
    EXPECT_EQ(kernel.core->Pending().PendingCommand, 0);
  }
  EXPECT_EQ(kernel.ReportsContaining("no device 9"), 1u);
}

// With one list file gone, the lists in memory stay as they were and the file is not created anew,
// unlike at start-up, where absent lists become empty files.
TEST_F(KernelCommands, AReloadWithAListFileMissingKeepsTheListsAndIsNotRepeated) {
  fs::remove(kernel.GroupPath() + "UPSNameList.txt");
  kernel.WriteCommand({0x01});
  kernel.Tick(3);
  EXPECT_EQ(kernel.core->Lists().Devices(), kThree);
  EXPECT_EQ(kernel.CommandFile()[0], 0);
  EXPECT_EQ(kernel.ReportsContaining("UPSNameList.txt is missing"), 1u);
  EXPECT_FALSE(fs::exists(kernel.GroupPath() + "UPSNameList.txt"));
}

// The endpoint records a datagram even when it returns failure, so nine ticks give nine entries,
// three per device. The tick count of 10 includes the start-up tick of SetUp.
TEST_F(KernelCommands, SendFailuresAreReportedOncePerDeviceAndTheRotationGoesOn) {
  kernel.endpoint.failSends = true;
  kernel.Tick(9);
  EXPECT_EQ(kernel.endpoint.sent.size(), 9u);
  EXPECT_EQ(kernel.reports.size(), 3u);
  EXPECT_EQ(kernel.core->TickCount(), 10u);
}

// With an empty list even index 0 names no device, so the command is dropped instead of being kept
// until devices exist.
TEST(KernelCommandsWithoutDevices, ACommandWhileTheListIsEmptyIsDropped) {
  KernelHarness kernel;
  kernel.Start();
  kernel.Tick();
  kernel.WriteCommand({0x06, 0, 1});
  kernel.Tick();
  EXPECT_EQ(kernel.core->Pending().PendingCommand, 0);
  EXPECT_EQ(kernel.ReportsContaining("device list is empty"), 1u);

  // After the lists are filled the old command does not come back as code 5.
  kernel.WriteLists({"127.0.1.75"}, {"late"});
  kernel.WriteCommand({0x01});
  kernel.Tick();
  ASSERT_EQ(kernel.endpoint.sent.size(), 1u);
  // The size tells the probe from a command's request, such as the 55-byte self-test.
  EXPECT_EQ(kernel.endpoint.sent[0].bytes.size(), 43u);  // the system-name probe
}

// A host name and an octet with a leading zero both fail as addresses, yet their devices keep
// their places in the rotation. Six ticks are two rounds of three, so the valid line gets two
// datagrams and each bad line is visited twice but reported once.
TEST(KernelCommandsToBadLines, ALineThatIsNotAnAddressIsNeverSentTo) {
  KernelHarness kernel;
  kernel.WriteLists({"127.0.1.76", "ups.example", "127.0.01.1"}, {"a", "b", "c"});
  kernel.Start();
  kernel.Tick(6);
  for (const auto& sent : kernel.endpoint.sent)
    EXPECT_EQ(sent.host, "127.0.1.76");
  EXPECT_EQ(kernel.endpoint.sent.size(), 2u);
  EXPECT_EQ(kernel.ReportsContaining("\"ups.example\""), 1u);
  EXPECT_EQ(kernel.ReportsContaining("\"127.0.01.1\""), 1u);
}

}  // namespace
}  // namespace korval::kernel
