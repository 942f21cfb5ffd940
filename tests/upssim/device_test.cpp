// The device's own behaviour: the agent reply bytes, the physics of battery
// and charger, and the agent commands, all through the Simulator with scenario
// time set by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/upssim/device.h"
#include "tools/upssim/scenario.h"
#include "tools/upssim/simulator.h"

namespace korval::upssim {
namespace {

// Turns each pair of hex digits into one byte, so "5156" gives 0x51 0x56. The bound i + 1 < size
// leaves out an unpaired last digit, and an empty text gives no bytes, which the empty datagram
// further down relies on.
std::vector<std::uint8_t> Bytes(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  return HexText(bytes);
}

// Most fields get values that differ, so swapped fields or swapped bytes show up in the text: 1234
// must appear as 04 d2, not d2 04. The single source kBooster sets two bytes, 01 for boost/buck
// and 02 for the output mode.
TEST(AgentReply, CarriesEveryFieldBigEndianAtItsOffset) {
  DeviceState s;
  s.input_voltage = 231;
  s.output_voltage = 229;
  s.runtime = 1234;
  s.load = 42;
  s.charge = 87;
  s.input_frequency_tenths = 499;  // 49.9 Hz rounds to 50
  s.output_frequency_tenths = 600;
  s.temperature = 31;
  s.source = OutputSource::kBooster;
  s.battery = BatteryStatus::kLow;
  s.alarm_a = true;
  s.fault = true;
  s.latch = true;
  EXPECT_EQ(Hex(AgentReply(s)),
            "5156545201"  // "QVTR" 01
            "00e7"
            "00e5"  // input, output voltage
            "04d2"  // run time, s
            "2a"
            "57"  // load, charge
            "32"
            "3c"
            "1f"  // input, output frequency, temperature
            "01"
            "02"
            "00"  // boost/buck, output mode, on battery
            "01"
            "01"
            "00"  // battery low, alarm A, alarm B
            "00"
            "01"
            "00"  // depleted, fault, condition
            "01"
            "00"  // latch, unused
            "454e44");
}

TEST(AgentReply, OutputSourceAndSwitchShowInTheModeBytes) {
  struct Case {
    OutputSource source;
    bool output_on;
    int boost_buck, mode, on_battery, output_voltage, load;
  };
  const Case cases[] = {
      {OutputSource::kNormal, true, 0, 0, 0, 230, 25},
      {OutputSource::kBypass, true, 0, 1, 0, 230, 25},
      {OutputSource::kReducer, true, 1, 3, 0, 230, 25},
      {OutputSource::kBattery, true, 0, 0, 1, 230, 25},
      // A switched-off output reports 0 V and no load, and is not on battery.
      {OutputSource::kBattery, false, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The source alone would not tell the two kBattery rows apart, so output_on is added as the
    // last digit of the trace.
    SCOPED_TRACE(static_cast<int>(c.source) * 10 + c.output_on);
    DeviceState s;
    s.source = c.source;
    s.output_on = c.output_on;
    const auto r = AgentReply(s);
    EXPECT_EQ(r[16], c.boost_buck);
    EXPECT_EQ(r[17], c.mode);
    EXPECT_EQ(r[18], c.on_battery);
    // The voltage is two bytes, high byte first: 00 e6 gives 0 * 256 + 230.
    EXPECT_EQ(r[7] * 256 + r[8], c.output_voltage);
    EXPECT_EQ(r[11], c.load);
  }
}

// With 3 s and 60 % left, each Tick on battery takes 1 s and 60 / 3 = 20 %, so both reach zero on
// the third Tick. The status is still normal at 2 s, which equals low_runtime, and turns low only
// on the Tick after that.
TEST(Physics, BatteryRunsOutTogetherWithChargeThenComesBackOnUtility) {
  DeviceState s;
  s.runtime = 3;
  s.charge = 60;
  s.low_runtime = 2;
  s.SetUtility(false);
  s.Tick();
  EXPECT_EQ(s.ReportedRuntime(), 2);
  EXPECT_EQ(s.ReportedCharge(), 40);
  EXPECT_EQ(s.battery, BatteryStatus::kNormal);
  s.Tick();
  EXPECT_EQ(s.battery, BatteryStatus::kLow);
  s.Tick();
  EXPECT_EQ(s.ReportedRuntime(), 0);
  EXPECT_EQ(s.ReportedCharge(), 0);
  EXPECT_EQ(s.battery, BatteryStatus::kDepleted);
  EXPECT_FALSE(s.output_on);
  s.Tick();  // an empty battery stays empty and off
  EXPECT_EQ(s.ReportedRuntime(), 0);

  // Output and battery status recover within SetUtility itself, before time moves on; the stored
  // energy is checked only after the next Tick.
  s.SetUtility(true);
  EXPECT_TRUE(s.output_on);
  EXPECT_EQ(s.battery, BatteryStatus::kNormal);
  EXPECT_EQ(s.input_voltage, 230);
  s.Tick();
  EXPECT_GT(s.runtime, 0.0);
  EXPECT_GT(s.charge, 0.0);
}

// Both values start less than one charging step below full, so the step would overshoot and must
// be cut to exactly 1800 and 100. The cut applies to charging only: 5000 s, already above 1800,
// must not be pulled down.
TEST(Physics, ChargerFillsUpToFullAndLeavesALongerRunTimeAlone) {
  DeviceState s;
  s.runtime = 1799.8;
  s.charge = 99.99;
  s.Tick();
  EXPECT_EQ(s.runtime, 1800.0);
  EXPECT_EQ(s.charge, 100.0);
  s.runtime = 5000;  // a light load
  s.Tick();
  EXPECT_EQ(s.runtime, 5000.0);
}

// An output that went off because the battery ran empty returns with utility, but one switched off
// by SwitchOutput must not, so the device has to keep the two cases apart.
TEST(Physics, OutputSwitchedOffByHandStaysOffWhenUtilityReturns) {
  DeviceState s;
  s.SetUtility(false);
  s.SwitchOutput(false);
  s.SetUtility(true);
  EXPECT_FALSE(s.output_on);
}

// Drives one simulated agent with raw datagrams. Time stands still unless Seconds is called, so a
// command and the poll after it see the same moment. The low mark of 1795 s lies 5 s below the
// initial 1800 s, which keeps a calibration short.
class AgentCommands : public ::testing::Test {
 protected:
  AgentCommands() : sim_(ParseScenario("device ups1 agent 127.0.2.2 low_runtime=1795\n", "t")) {
    // The sink stores a copy of each line, as a view may not outlive the call. It is set in the
    // constructor body, when log_ exists although it is declared after sim_.
    sim_.SetLogSink([this](std::string_view line) { log_.emplace_back(line); });
  }

  std::optional<std::vector<std::uint8_t>> Send(std::string_view hex) {
    const auto bytes = Bytes(hex);
    return sim_.HandleAgentDatagram(0, bytes, "127.0.0.1:7001");
  }
  // The call to value() throws when there is no reply, so Poll fits only a device that answers;
  // tests of silence use Send.
  std::vector<std::uint8_t> Poll() { return Send("5156544701454e44").value(); }
  const DeviceState& Ups() { return sim_.Devices()[0]; }
  // AdvanceTo takes a time since the start, not a step, so now_ adds up: Seconds(9) and then
  // Seconds(1) reach 9000 and 10000 ms.
  void Seconds(int n) {
    now_ += n * 1000;
    sim_.AdvanceTo(now_);
  }

  Simulator sim_;
  std::vector<std::string> log_;
  std::int64_t now_ = 0;
};

TEST_F(AgentCommands, SelfTestRaisesTheConditionFlagForTenSeconds) {
  EXPECT_FALSE(Send("5156545301454e44"));  // commands get no reply
  EXPECT_EQ(Poll()[24], 1);
  EXPECT_EQ(Ups().test, TestKind::kGeneral);
  Seconds(9);
  EXPECT_EQ(Poll()[24], 1);
  Seconds(1);
  EXPECT_EQ(Poll()[24], 0);
  EXPECT_EQ(Ups().test_result, TestResult::kDonePass);
  EXPECT_EQ(Ups().last_command, "QVTS 01");
}

TEST_F(AgentCommands, CalibrationDrainsOnBatteryUntilTheLowMarkAndAbortEndsIt) {
  Send("5156545307454e44");
  EXPECT_EQ(Poll()[18], 1);
  Seconds(2);
  EXPECT_EQ(Ups().ReportedRuntime(), 1798);
  Send("515654530a454e44");
  EXPECT_EQ(Poll()[18], 0);
  EXPECT_EQ(Ups().test_result, TestResult::kAborted);

  // No time passed since the abort, so this calibration starts from 1798 s. It ends by itself when
  // the run time equals the low mark, and that counts as a pass, unlike the abort above.
  Send("5156545307454e44");
  Seconds(3);  // 1798 -> 1795 = low_runtime
  EXPECT_EQ(Ups().test, TestKind::kNone);
  EXPECT_EQ(Ups().test_result, TestResult::kDonePass);
  EXPECT_EQ(Poll()[18], 0);
}

TEST_F(AgentCommands, OutputCommandsSwitchTheOutput) {
  struct Case {
    const char* datagram;
    bool output_on;
  };
  // The rows build on each other in one simulator. The third expects the output to be on only
  // because the second switched it on and the malformed command changes nothing.
  const Case cases[] = {
      {"515654530c03454e44", false},   // 0C 03
      {"515654530d01454e44", true},    // 0D 01
      {"51565453020401454e44", true},  // 02 with two argument bytes: no such command
      {"515654530204454e44", false},   // 02 04
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.datagram);
    Send(c.datagram);
    EXPECT_EQ(Ups().output_on, c.output_on);
    const auto reply = Poll();
    EXPECT_EQ(reply[7] * 256 + reply[8], c.output_on ? 230 : 0);
  }
}

// The log must hold exactly these lines in this order. A silent device still logs the poll and the
// command under their usual names, but neither answers nor starts the test, and the control line
// adds nothing to this log.
TEST_F(AgentCommands, UnknownDatagramsAndSilenceGetNoReplyButAreLogged) {
  EXPECT_FALSE(Send("5156544702454e44"));
  EXPECT_FALSE(Send("5156544701454e4400"));  // the poll with a byte too many
  EXPECT_FALSE(Send(""));
  ASSERT_EQ(sim_.HandleControlLine("set ups1 silent=1"), std::vector<std::string>{"ok"});
  EXPECT_FALSE(Send("5156544701454e44"));
  Send("5156545301454e44");
  EXPECT_EQ(Ups().test, TestKind::kNone);  // a silent device hears nothing
  EXPECT_THAT(log_,
              ::testing::ElementsAre("ups1 agent 127.0.0.1:7001 other 5156544702454e44",
                                     "ups1 agent 127.0.0.1:7001 other 5156544701454e4400",
                                     "ups1 agent 127.0.0.1:7001 other ",
                                     "ups1 agent 127.0.0.1:7001 poll 5156544701454e44",
                                     "ups1 agent 127.0.0.1:7001 command QVTS 01 5156545301454e44"));
}

}  // namespace
}  // namespace korval::upssim
