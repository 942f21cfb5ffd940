// Scenario files: what is refused (with its line) and how a timeline plays out
// under scenario time that the test sets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tools/upssim/scenario.h"
#include "tools/upssim/simulator.h"

namespace korval::upssim {
namespace {

TEST(ScenarioFile, ErrorsNameTheFileAndLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each message is only the required beginning, so some rows leave out the wording that follows.
  // Comments and empty lines count as lines, as the second row shows. A well-formed address
  // outside 127.x is refused with the same message as a malformed one.
  const Case cases[] = {
      {"device u1 agent 127.0.2.2\nreboot u1\n", "s.scn:2: unknown statement \"reboot\""},
      {"# lab\n\nset u9 load=1\n", "s.scn:3: unknown device \"u9\""},
      {"device u1 toaster 127.0.2.2\n", "s.scn:1: unknown kind \"toaster\""},
      {"device u1 agent 192.168.1.20\n", "s.scn:1: bad address \"192.168.1.20\""},
      {"device u1 agent 127.0.2.256\n", "s.scn:1: bad address \"127.0.2.256\""},
      {"device u1 agent 127.0.2.2\ndevice u2 vantrox 127.0.2.2\n",
       "s.scn:2: address 127.0.2.2 is already used by device \"u1\""},
      {"device u1 agent 127.0.2.2\ndevice u1 agent 127.0.2.3\n",
       "s.scn:2: device \"u1\" is declared twice"},
      {"device u1 agent 127.0.2.2\nset u1 charge=101\n", "s.scn:2: key \"charge\" expects"},
      {"device u1 agent 127.0.2.2\nset u1 colour=red\n", "s.scn:2: unknown key \"colour\""},
      {"device u1 agent 127.0.2.2\nset u1 test=general\n", "s.scn:2: key \"test\" is read-only"},
      {"device u1 agent 127.0.2.2\nset u1 name=other\n", "s.scn:2: key \"name\" is read-only"},
      {"device u1 vantrox 127.0.2.2 name=\"Lab vantrox\ndevice\n", "s.scn:1: unterminated quote"},
      {"device u1 agent 127.0.2.2\nat soon u1 utility=fail\n", "s.scn:2: bad time \"soon\""},
      {"device u1 agent 127.0.2.2\nat 5s u1 utility=maybe\n", "s.scn:2: key \"utility\" expects"},
      {"device u1 agent 127.0.2.2\nat 5s u1 silent=1 for\n", "s.scn:2: \"for\" must be followed"},
      {"device u1 agent 127.0.2.2\nat 5s u1 for 3s\n", "s.scn:2: expected at least one key=value"},
      {"device u1 sagent 127.0.2.2 model=\"this model name is too long\"\n",
       "s.scn:1: key \"model\" expects"},
      {"# nothing here\n", "s.scn:1: no device declared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseScenario(c.text, "s.scn");
      // Reached only when the parser accepts the text. An exception of another type is not caught
      // here and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& error) {
      EXPECT_THAT(error.what(), ::testing::StartsWith(c.message));
    }
  }
}

TEST(ScenarioFile, DeviceLinesSetKindNameCommunityAndInitialState) {
  // The first line also covers a trailing comment and a carriage return before the line break,
  // neither of which may end up in the name. The second device gives no name and gets the default
  // of its kind.
  const Scenario s = ParseScenario(
      "device card1 vantrox 127.0.2.3 name=\"Lab UPS vantrox\"  # the lab\r\n"
      "device card2 sagent 127.0.2.4 community=private\n"
      "set card2 load=70 input_frequency=49.9\n",
      "s.scn");
  ASSERT_EQ(s.devices.size(), 2u);
  EXPECT_EQ(s.devices[0].system_name, "Lab UPS vantrox");
  EXPECT_EQ(s.devices[0].community, "public");
  EXPECT_EQ(s.devices[1].system_name, "UPS S Agent");
  EXPECT_EQ(s.devices[1].community, "private");
  EXPECT_EQ(s.devices[1].load, 70);
  // Frequencies are kept in tenths of a hertz, so 49.9 is stored as 499.
  EXPECT_EQ(s.devices[1].input_frequency_tenths, 499);
}

// The timeline of the README's example, one device.
class Timeline : public ::testing::Test {
 protected:
  // The last statement is due first, so changes have to be applied by time, not by their order in
  // the file. Those with "for" end at 80 + 30 = 110 s and at 1500 + 1000 = 2500 ms.
  Timeline()
      : sim_(ParseScenario("device ups1 agent 127.0.2.2\n"
                           "at 10s ups1 utility=fail\n"
                           "at 40s ups1 battery=low\n"
                           "at 60s ups1 utility=ok\n"
                           "at 80s ups1 silent=1 for 30s\n"
                           "at 1500ms ups1 load=60 for 1s\n",
                           "s.scn")) {}

  // Times count from the start and may only grow within a test. The reference shows the live
  // device, so values have to be checked before the next call moves it on.
  const DeviceState& At(std::int64_t ms) {
    sim_.AdvanceTo(ms);
    return sim_.Devices()[0];
  }

  Simulator sim_;
};

TEST_F(Timeline, ChangesTakeEffectAtTheirTimeAndBatteryDrainsMeanwhile) {
  EXPECT_EQ(At(1499).load, 25);
  EXPECT_EQ(At(1500).load, 60);
  EXPECT_EQ(At(2499).load, 60);
  EXPECT_EQ(At(2500).load, 25);  // "for" puts back the value from before

  EXPECT_TRUE(At(9999).utility_ok);
  // The second that ends at 10 s is counted before the change made at 10 s, so the battery has
  // lost nothing yet.
  const DeviceState& failed = At(10000);
  EXPECT_EQ(failed.source, OutputSource::kBattery);
  EXPECT_EQ(failed.input_voltage, 0);
  EXPECT_EQ(failed.ReportedRuntime(), 1800);  // the second up to 10 s was on utility

  const DeviceState& before_low = At(39999);
  // The seconds ending at 11 s up to 39 s ran on battery, 29 in all. The charge falls in step: 100
  // - 29 * 100 / 1800 is about 98.4, reported as 98.
  EXPECT_EQ(before_low.ReportedRuntime(), 1800 - 29);
  EXPECT_EQ(before_low.ReportedCharge(), 98);
  EXPECT_EQ(before_low.battery, BatteryStatus::kNormal);
  // The scenario forces the low status here, although more than 1700 s of run time are left; the
  // return of utility clears it again.
  EXPECT_EQ(At(40000).battery, BatteryStatus::kLow);

  const DeviceState& back = At(60000);
  EXPECT_EQ(back.source, OutputSource::kNormal);
  EXPECT_EQ(back.battery, BatteryStatus::kNormal);
  EXPECT_EQ(back.input_voltage, 230);
  // From 10 s to 60 s the battery carried the load: 1800 - 50 = 1750.
  EXPECT_EQ(back.ReportedRuntime(), 1750);
  EXPECT_EQ(At(62000).ReportedRuntime(), 1751);  // recharging at 0.5 s per second

  EXPECT_FALSE(At(79999).silent);
  EXPECT_TRUE(At(80000).silent);
  EXPECT_TRUE(At(109999).silent);
  EXPECT_FALSE(At(110000).silent);
}

// The simulator has work at every full second and at every scheduled change, and the earlier of
// the two is returned: after 1000 the load change at 1500 comes before the tick at 2000.
TEST_F(Timeline, NextDueIsTheNextSecondOrTheNextChange) {
  EXPECT_EQ(sim_.NextDueMs(), 1000);
  sim_.AdvanceTo(1000);
  EXPECT_EQ(sim_.NextDueMs(), 1500);
  sim_.AdvanceTo(1500);
  EXPECT_EQ(sim_.NextDueMs(), 2000);
}

TEST(ControlLines, ChangesAreAllOrNothingAndShowHidesTheCommunity) {
  Simulator sim(ParseScenario("device c1 sagent 127.0.2.4 community=s3cret\n", "s.scn"));
  // The valid load=50 stands before the unknown key, so a line applied key by key would already
  // have changed the load. It must still be 25.
  EXPECT_THAT(sim.HandleControlLine("set c1 load=50 nosuch=1"),
              ::testing::ElementsAre(::testing::StartsWith("error: unknown key \"nosuch\"")));
  EXPECT_EQ(sim.Devices()[0].load, 25);
  // Inside quotes the # is part of the value and does not start a comment.
  EXPECT_THAT(sim.HandleControlLine("set c1 load=50 model=\"UPS 3000 #2\""),
              ::testing::ElementsAre("ok"));
  EXPECT_EQ(sim.Devices()[0].model, "UPS 3000 #2");
  EXPECT_THAT(sim.HandleControlLine("show c9"),
              ::testing::ElementsAre("error: unknown device \"c9\""));
  const auto shown = sim.HandleControlLine("show c1");
  EXPECT_THAT(shown, ::testing::Contains("load=50"));
  EXPECT_THAT(shown, ::testing::Contains("kind=sagent"));
  // The closing "ok" comes after the state, so a reader of the reply knows where the list ends.
  EXPECT_EQ(shown.back(), "ok");
  // Every line is searched for the community's value, not for its key, so it may not turn up under
  // another name either.
  for (const auto& line : shown) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("s3cret")));
  }
}

}  // namespace
}  // namespace korval::upssim
