// The receiver's logic on real files in a temporary data root, driven by a
// clock the test moves.
#include "trap/receiver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/formats/trap_request.h"
#include "common/formats/trap_state.h"
#include "tests/support/temp_folder.h"
#include "tests/trap/trap_captures.h"

namespace korval::trap {
namespace {

using namespace std::chrono_literals;
using korval::testing::PutBytes;
using korval::testing::TempFolder;
using testing::Hex;
namespace fs = std::filesystem;

class Receiver : public ::testing::Test {
 protected:
  Receiver() {
    PutBytes(root / "GroupList.txt", "7001\r\n7002\r\n");
    fs::create_directories(root / "7001");
    fs::create_directories(root / "7002");
    PutBytes(root / "7001/IPList.txt", "127.0.0.2\r\n127.0.0.3\r\n");
    PutBytes(root / "7002/IPList.txt", "127.0.0.3\r\n");
  }

  // May be called again within a test: the new receiver then starts on the files the last one left
  // in root, hand-over counters included.
  KORVALtrap& Start(TrapSettings settings = {}) {
    receiver = std::make_unique<KORVALtrap>(clock, root.path(), std::move(settings),
                                            [this](std::string_view m) { reports.emplace_back(m); });
    receiver->FormCreate();
    return *receiver;
  }
  std::optional<std::vector<uint8_t>> Send(std::string_view capture, const std::string& sender) {
    return receiver->DatagramReceived(Hex(capture), sender, 40000);
  }
  // The counter of address in the group's hand-over; 0 when it holds none.
  uint32_t Counter(uint16_t group, std::array<uint8_t, 4> address) {
    // A missing file and a missing entry both read as 0, so a test that must tell them apart
    // checks for the file itself.
    const auto entries = ReadTrapPollFile(root / (std::to_string(group) + "/"));
    if (!entries)
      return 0;
    for (const TrapPollEntry& entry : *entries)
      if (entry.address == address)
        return entry.counter;
    return 0;
  }
  // Moves the clock in one jump and ticks once at its end; no tick happens in between.
  void Wait(std::chrono::milliseconds step) {
    clock.Advance(step);
    receiver->TimerTick();
  }
  TrapGroupCounts Counts(uint16_t group) {
    for (const TrapGroupCounts& counts : receiver->State().groups)
      if (counts.group == group)
        return counts;
    return {};
  }

  TempFolder root;
  ManualClock clock;
  std::vector<std::string> reports;
  // Declared last and so destroyed first: it uses the clock and its callback writes to reports.
  std::unique_ptr<KORVALtrap> receiver;
};

TEST_F(Receiver, ATrapFromAListedDeviceAsksItsGroupsForAPollAtOnceAndAFloodFewTimes) {
  Start();
  EXPECT_FALSE(Send(testing::kV2cOnBattery, "127.0.0.2"));
  EXPECT_EQ(Counter(7001, {127, 0, 0, 2}), 1u);
  EXPECT_FALSE(fs::exists(root / "7002/TrapPoll.Dat"));
  // A flood within the spacing is one more request, written at the timer.
  for (int i = 0; i < 100; ++i)
    Send(testing::kV1OnBattery, "127.0.0.2");
  EXPECT_EQ(Counter(7001, {127, 0, 0, 2}), 1u);
  // The 100 traps left one request pending. The first tick after the spacing writes it (1 becomes
  // 2), and the second tick finds nothing pending, so the counter stays at 2.
  Wait(kHandOverSpacing);
  EXPECT_EQ(Counter(7001, {127, 0, 0, 2}), 2u);
  Wait(kHandOverSpacing);
  EXPECT_EQ(Counter(7001, {127, 0, 0, 2}), 2u);
  // 1 + 100 = 101 traps received, none dropped, and 2 requests handed over.
  EXPECT_EQ(Counts(7001), (TrapGroupCounts{7001, 101, 0, 2}));

  // A device listed in two groups asks both.
  Send(testing::kV2cOnBattery, "127.0.0.3");
  EXPECT_EQ(Counter(7001, {127, 0, 0, 3}), 1u);
  EXPECT_EQ(Counter(7002, {127, 0, 0, 3}), 1u);
  EXPECT_EQ(Counter(7001, {127, 0, 0, 2}), 2u);
  EXPECT_TRUE(reports.empty());
}

TEST_F(Receiver, OthersGetNoAnswerAreCountedAndToldOncePerSenderPerHour) {
  Start();
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(Send(testing::kV2cInform, "127.0.0.9"));
    EXPECT_FALSE(Send(testing::kV2cOnBattery, "127.0.0.10"));
    EXPECT_FALSE(Send("3000", "127.0.0.2"));  // not a notification, from a listed device
  }
  EXPECT_FALSE(fs::exists(root / "7001/TrapPoll.Dat"));
  // Five rounds with two unlisted senders make 10. The five "3000" datagrams come from a listed
  // device, so they count as dropped in its group and not as unlisted.
  EXPECT_EQ(receiver->State().unlisted, 10u);
  EXPECT_EQ(Counts(7001).dropped, 5u);
  EXPECT_EQ(Counts(7001).received, 0u);
  // 15 datagrams but three senders, so three reports.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_NE(reports[0].find("127.0.0.9"), std::string::npos);
  EXPECT_NE(reports[2].find("group 7001"), std::string::npos);
  // The clock moves without a timer tick, so the hour is checked when a datagram arrives: silent
  // after 59 minutes, told again at 60.
  clock.Advance(59min);
  Send(testing::kV2cOnBattery, "127.0.0.9");
  EXPECT_EQ(reports.size(), 3u);
  clock.Advance(1min);
  Send(testing::kV2cOnBattery, "127.0.0.9");
  EXPECT_EQ(reports.size(), 4u);
}

TEST_F(Receiver, AnInformIsAcknowledgedOnlyForAListedDeviceWithTheCommunity) {
  struct Case {
    const char* what;
    std::optional<std::string> community;
    const char* sender;
    bool answered;
  };
  const Case cases[] = {
      {"listed, no community set", std::nullopt, "127.0.0.2", true},
      {"listed, its community", "public", "127.0.0.2", true},
      {"listed, another community", "secret", "127.0.0.2", false},
      {"unlisted", std::nullopt, "127.0.0.9", false},
      {"unlisted with the community", "public", "127.0.0.9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Start goes on from the counters it finds, so without this a case would begin with the count
    // of the case before it.
    fs::remove(root / "7001/TrapPoll.Dat");
    TrapSettings settings;
    settings.community = c.community;
    Start(settings);
    const auto answer = Send(testing::kV2cInform, c.sender);
    EXPECT_EQ(answer.has_value(), c.answered);
    if (answer) {
      std::vector<uint8_t> expected = Hex(testing::kV2cInform);
      // The acknowledgement is the Inform itself with its PDU tag changed from InformRequest to
      // Response (0xA2). The tag is at byte 13, after 2 bytes of sequence header, 3 of version and
      // 8 of the community "public".
      expected[13] = 0xA2;
      EXPECT_EQ(*answer, expected);
    }
    // A refused Inform also asks for no poll.
    EXPECT_EQ(Counter(7001, {127, 0, 0, 2}), c.answered ? 1u : 0u);
  }
}

TEST_F(Receiver, GoesOnFromTheCountersItFindsAndReadsTheListsAgain) {
  const TrapPollEntry before[] = {{{127, 0, 0, 2}, 7}, {{127, 0, 0, 99}, 3}};
  ASSERT_TRUE(WriteTrapPollFile(root / "7001/", before));
  Start();
  Send(testing::kV2cOnBattery, "127.0.0.2");
  // 7 from the file plus 1. Starting again at 1 would make the counter go backwards for whoever
  // reads the file.
  EXPECT_EQ(Counter(7001, {127, 0, 0, 2}), 8u);
  EXPECT_EQ(Counter(7001, {127, 0, 0, 99}), 0u) << "an address no longer listed is left out";

  PutBytes(root / "7002/IPList.txt", "127.0.0.3\r\n127.0.0.4\r\n");
  Send(testing::kV2cOnBattery, "127.0.0.4");
  // The new list is on disk but not read yet, so the sender still counts as unlisted. The tick
  // after kListReload picks it up, and the same trap then asks group 7002.
  EXPECT_EQ(receiver->State().unlisted, 1u);
  Wait(kListReload);
  Send(testing::kV2cOnBattery, "127.0.0.4");
  EXPECT_EQ(Counter(7002, {127, 0, 0, 4}), 1u);
}

TEST_F(Receiver, TrapStateJsonHoldsTheCountsEveryTenSeconds) {
  Start();
  Send(testing::kV2cOnBattery, "127.0.0.2");
  Send(testing::kV2cOnBattery, "127.0.0.9");
  // Nothing at 9 s; one second more makes the ten.
  Wait(9s);
  EXPECT_FALSE(fs::exists(root / "TrapState.json"));
  Wait(1s);
  const auto state = ReadTrapState(root.path());
  ASSERT_TRUE(state);
  ASSERT_EQ(state->groups.size(), 2u);
  EXPECT_EQ(state->groups[0], (TrapGroupCounts{7001, 1, 0, 1}));
  // A group without any traps still has its entry, with zeros.
  EXPECT_EQ(state->groups[1], (TrapGroupCounts{7002, 0, 0, 0}));
  EXPECT_EQ(state->unlisted, 1u);
}

TEST(TrapSettingsTest, PortAndCommunityFromTrapsSection) {
  IniFile ini;
  EXPECT_EQ(ReadTrapSettings(ini).settings.port, 162);
  EXPECT_FALSE(ReadTrapSettings(ini).settings.community);
  ASSERT_TRUE(ini.LoadText("[Traps]\nPort=16200\nCommunity=upsnet\n"));
  EXPECT_EQ(ReadTrapSettings(ini).settings.port, 16200);
  EXPECT_EQ(ReadTrapSettings(ini).settings.community, "upsnet");
  // 70000 does not fit a port number (65535 at most), so the default 162 stays and one problem is
  // reported.
  ASSERT_TRUE(ini.LoadText("[Traps]\nPort=70000\n"));
  const TrapSettingsResult bad = ReadTrapSettings(ini);
  EXPECT_EQ(bad.settings.port, 162);
  ASSERT_EQ(bad.problems.size(), 1u);
}

}  // namespace
}  // namespace korval::trap
