/*
 * Checks how a device's state is turned into one event code. A test takes a snapshot of the
 * earlier state, edits the record as replies would, and passes both to EvaluateDevice, which
 * returns the code of the change it found, or 0. The call also writes to both arguments: it sets
 * the link and output state, may clear standing conditions after an event, and brings the snapshot
 * level with the record. The next call therefore depends on what the last one left behind, which
 * the tests that run several steps follow.
 */
#include "kernel/evaluation.h"

#include <gtest/gtest.h>

#include <vector>

namespace korval::kernel {
namespace {

// A device that answers and has output voltage: its evaluation finds nothing.
DeviceRecord Quiet() {
  DeviceRecord r;
  // Any voltage but 0 will do; 0 would make OutputOff rise and give code 10 in tests of other
  // fields.
  r.OutputVoltage = 230;
  // An identified kind, so that a lost link has something to reset to kKindUnidentified.
  r.DeviceKind = kKindVantrox;
  return r;
}

using Edit = void (*)(DeviceRecord&);
// Fills an Edit slot where the state stays as it is, so that the callers need no null check.
void None(DeviceRecord&) {}

// Each watched field gets its own value from 10 to 28, so a swapped, missing or doubled entry
// shows up. The eight EntAlarm values take eight places in a row, between EntStatusCount and
// AgentCondition.
TEST(TakeSnapshotTest, CopiesTheWatchedFieldsInSnapshotOrder) {
  DeviceRecord r;
  r.LinkLost = 10;
  r.OnBattery = 11;
  r.UpsFault = 12;
  r.BatteryLow = 13;
  r.BatteryDepleted = 14;
  r.AgentAlarmA = 15;
  r.AgentAlarmB = 16;
  r.EntStatusCount = 17;
  r.EntAlarm = {18, 19, 20, 21, 22, 23, 24, 25};
  r.AgentCondition = 26;
  r.BypassActive = 27;
  r.OutputOff = 28;
  // Fields that are not watched must not leak into the snapshot.
  r.OutputVoltage = 99;
  // Like the 99 above and the 77 below, 3 lies outside 10 to 28 and would stand out in the
  // snapshot.
  r.AgentLatch = 3;
  r.PollCount = 77;
  const StatusSnapshot expected = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                   20, 21, 22, 23, 24, 25, 26, 27, 28};
  EXPECT_EQ(TakeSnapshot(r), expected);
}

// Every test of the ordered list on its own: the state before goes into the
// snapshot, the state now into the record.
struct SingleTest {
  const char* name;
  Edit before;
  Edit now;
  // Passed straight to EvaluateDevice. The link state comes from this argument, so a row for a
  // lost link edits nothing in the record.
  bool linkTimedOut;
  // The expected event code; 0 means that the change is taken over without an event.
  uint8_t code;
};

// A rise and a fall of the same field are separate tests, and some changes have no code:
// BatteryLow gives 6 when it rises and 0 when it falls. OutputOff is derived from the voltage, so
// its rise is brought about by a voltage of 0.
const SingleTest kSingleTests[] = {
    {"LinkLost rises", None, None, true, 1},
    {"LinkLost falls", [](DeviceRecord& r) { r.LinkLost = 1; }, None, false, 2},
    {"OnBattery rises", None, [](DeviceRecord& r) { r.OnBattery = 1; }, false, 3},
    {"OnBattery falls", [](DeviceRecord& r) { r.OnBattery = 1; }, None, false, 4},
    {"UpsFault rises", None, [](DeviceRecord& r) { r.UpsFault = 1; }, false, 5},
    {"BatteryLow rises", None, [](DeviceRecord& r) { r.BatteryLow = 1; }, false, 6},
    {"BatteryLow falls", [](DeviceRecord& r) { r.BatteryLow = 1; }, None, false, 0},
    {"AgentAlarmA rises", None, [](DeviceRecord& r) { r.AgentAlarmA = 1; }, false, 8},
    {"AgentAlarmB rises", None, [](DeviceRecord& r) { r.AgentAlarmB = 1; }, false, 9},
    {"UpsFault falls", [](DeviceRecord& r) { r.UpsFault = 1; }, None, false, 17},
    {"UpsFault falls while depleted",
     [](DeviceRecord& r) {
       // BatteryDepleted is 1 on both sides, so only UpsFault changes. Its fall gives 17 only when
       // the battery is not depleted as well; here it gives 0.
       r.UpsFault = 1;
       r.BatteryDepleted = 1;
     },
     [](DeviceRecord& r) { r.BatteryDepleted = 1; }, false, 0},
    {"BatteryDepleted falls", [](DeviceRecord& r) { r.BatteryDepleted = 1; }, None, false, 17},
    {"EntStatusCount rises to 5", [](DeviceRecord& r) { r.EntStatusCount = 4; },
     [](DeviceRecord& r) { r.EntStatusCount = 5; }, false, 0},
    {"EntStatusCount rises to 6", [](DeviceRecord& r) { r.EntStatusCount = 5; },
     [](DeviceRecord& r) { r.EntStatusCount = 6; }, false, 20},
    {"EntStatusCount falls", [](DeviceRecord& r) { r.EntStatusCount = 9; },
     [](DeviceRecord& r) { r.EntStatusCount = 8; }, false, 0},
    {"EntAlarm4 rises", None, [](DeviceRecord& r) { r.EntAlarm[0] = 48; }, false, 21},
    {"EntAlarm5 rises", None, [](DeviceRecord& r) { r.EntAlarm[1] = 1; }, false, 22},
    {"EntAlarm6 rises", None, [](DeviceRecord& r) { r.EntAlarm[2] = 1; }, false, 23},
    {"EntAlarm7 rises", None, [](DeviceRecord& r) { r.EntAlarm[3] = 1; }, false, 24},
    {"EntAlarm8 rises", None, [](DeviceRecord& r) { r.EntAlarm[4] = 1; }, false, 25},
    {"EntAlarm9 rises", None, [](DeviceRecord& r) { r.EntAlarm[5] = 1; }, false, 26},
    {"EntAlarm10 rises", None, [](DeviceRecord& r) { r.EntAlarm[6] = 1; }, false, 27},
    {"EntAlarm11 rises", None, [](DeviceRecord& r) { r.EntAlarm[7] = 1; }, false, 28},
    {"EntAlarm11 falls", [](DeviceRecord& r) { r.EntAlarm[7] = 1; }, None, false, 0},
    {"AgentCondition rises", None, [](DeviceRecord& r) { r.AgentCondition = 1; }, false, 14},
    {"AgentCondition falls", [](DeviceRecord& r) { r.AgentCondition = 1; }, None, false, 15},
    {"BypassActive rises", None, [](DeviceRecord& r) { r.BypassActive = 1; }, false, 29},
    {"BypassActive falls", [](DeviceRecord& r) { r.BypassActive = 1; }, None, false, 30},
    {"BatteryDepleted rises", None, [](DeviceRecord& r) { r.BatteryDepleted = 1; }, false, 7},
    {"OutputOff rises", None, [](DeviceRecord& r) { r.OutputVoltage = 0; }, false, 10},
    {"OutputOff falls", [](DeviceRecord& r) { r.OutputOff = 1; }, None, false, 31},
    // An agent status byte may hold more than 1; any rise counts.
    {"AgentAlarmA 2 to 3", [](DeviceRecord& r) { r.AgentAlarmA = 2; },
     [](DeviceRecord& r) { r.AgentAlarmA = 3; }, false, 8},
};

TEST(EvaluateDeviceTest, EachTestOnItsOwnGivesItsCode) {
  for (const SingleTest& t : kSingleTests) {
    SCOPED_TRACE(t.name);
    DeviceRecord before = Quiet();
    t.before(before);
    // The snapshot holds the state before, while the record below starts again from Quiet and gets
    // only the state now.
    StatusSnapshot snapshot = TakeSnapshot(before);
    DeviceRecord record = Quiet();
    t.now(record);
    // The record keeps the previous link state until the check sets it.
    record.LinkLost = before.LinkLost;
    // Carried over like the link state. In the "OutputOff falls" row the record enters with 1, and
    // the 230 volts from Quiet turn it into 0 during the call, which gives 31.
    record.OutputOff = before.OutputOff;

    EXPECT_EQ(EvaluateDevice(record, snapshot, t.linkTimedOut), t.code);
    // The snapshot must match the record even after code 0, or the same change would be found
    // again at the next evaluation.
    EXPECT_EQ(snapshot, TakeSnapshot(record));
  }
}

// Standing conditions are cleared only along with an event. With record and snapshot equal there
// is none, so both keep the fault.
TEST(EvaluateDeviceTest, NothingChangedGivesNoEventAndKeepsAStandingFault) {
  DeviceRecord record = Quiet();
  record.UpsFault = 1;
  record.OnBattery = 1;
  StatusSnapshot snapshot = TakeSnapshot(record);
  EXPECT_EQ(EvaluateDevice(record, snapshot, false), 0);
  EXPECT_EQ(record.UpsFault, 1);
  // Index 2 is UpsFault, the third field in snapshot order.
  EXPECT_EQ(snapshot[2], 1);
}

TEST(EvaluateDeviceTest, LinkCheck) {
  // A lost device must be identified again; its output state is frozen.
  DeviceRecord record = Quiet();
  // Voltage 0 would normally make OutputOff rise and give 10. The timeout must prevent that and
  // leave only code 1.
  record.OutputVoltage = 0;
  record.OutputOff = 0;
  StatusSnapshot snapshot = TakeSnapshot(record);
  EXPECT_EQ(EvaluateDevice(record, snapshot, true), 1);
  EXPECT_EQ(record.LinkLost, 1);
  EXPECT_EQ(record.DeviceKind, kKindUnidentified);
  EXPECT_EQ(record.OutputOff, 0) << "OutputOff follows the voltage only while the link is up";

  record.OutputVoltage = 230;
  record.OutputOff = 1;
  // LinkLost is still 1 from the call before and enters the snapshot, so the second timeout is no
  // rise and gives no event.
  snapshot = TakeSnapshot(record);
  EXPECT_EQ(EvaluateDevice(record, snapshot, true), 0);
  EXPECT_EQ(record.OutputOff, 1) << "OutputOff keeps its value while the link is lost";

  // Link back with the output still off: the output-off rise is the later test.
  record.OutputVoltage = 0;
  record.OutputOff = 0;
  snapshot = TakeSnapshot(record);
  // Two changes meet here: the link falls from 1 to 0, which alone gives 2, and OutputOff rises,
  // which gives 10.
  EXPECT_EQ(EvaluateDevice(record, snapshot, false), 10);
  EXPECT_EQ(record.LinkLost, 0);
  EXPECT_EQ(record.OutputOff, 1);
}

// Sequences of evaluations of one device: each step edits the record as the
// replies in between would, then evaluates and checks record and snapshot.
struct Step {
  Edit reply;
  bool linkTimedOut;
  uint8_t code;
  Edit expectRecord;  // applied to a copy of the record before evaluation
};

// Record and snapshot are copies that live through all steps, so what one evaluation clears is
// what the next one starts from. The caller's own objects stay unchanged.
void RunEvaluations(DeviceRecord record, StatusSnapshot snapshot, const std::vector<Step>& steps) {
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    step.reply(record);
    // Copied after the reply but before the evaluation, so it holds the input. The lines below add
    // what the call should change.
    DeviceRecord expected = record;
    // Link and output state follow the same rule in each step: while the link is up OutputOff is 1
    // exactly at voltage 0, and during a timeout it keeps its value.
    expected.LinkLost = step.linkTimedOut ? 1 : 0;
    if (!step.linkTimedOut)
      expected.OutputOff = record.OutputVoltage == 0 ? 1 : 0;
    // Applied last, so a step can override the derived fields; None means that nothing else
    // changes.
    step.expectRecord(expected);

    EXPECT_EQ(EvaluateDevice(record, snapshot, step.linkTimedOut), step.code);
    // Both comparisons cover the watched fields only. A change to DeviceKind, for example, would
    // not be noticed here.
    EXPECT_EQ(TakeSnapshot(record), TakeSnapshot(expected));
    EXPECT_EQ(snapshot, TakeSnapshot(expected));
  }
}

// The link's return alone would give 2, but the rise of OnBattery is tested later and replaces it
// with 3. The return is not made up for in the second step.
TEST(EvaluateDeviceTest, LinkBackWhileOnBatteryReportsOnlyTheBattery) {
  DeviceRecord record = Quiet();
  record.LinkLost = 1;
  const StatusSnapshot snapshot = TakeSnapshot(record);
  RunEvaluations(record, snapshot,
                 {
                     {[](DeviceRecord& r) { r.OnBattery = 1; }, false, 3, None},
                     // The restored link went into the snapshot with the battery state.
                     {None, false, 0, None},
                 });
}

// The event for OnBattery sets UpsFault to 0 in record and snapshot. When the next reply brings 1
// again, it counts as a rise from 0 and gives 5. That event leaves its own fault standing, so the
// third step is quiet.
TEST(EvaluateDeviceTest, AStandingFaultIsClearedByAnotherEventAndReportedAgain) {
  DeviceRecord record = Quiet();
  record.UpsFault = 1;
  const StatusSnapshot snapshot = TakeSnapshot(record);
  RunEvaluations(record, snapshot,
                 {
                     {[](DeviceRecord& r) { r.OnBattery = 1; }, false, 3,
                      [](DeviceRecord& r) { r.UpsFault = 0; }},
                     {[](DeviceRecord& r) { r.UpsFault = 1; }, false, 5, None},
                     {None, false, 0, None},
                 });
}

// Both conditions must hold: the count rose and is now above 5. So 0 to 4 and 4 to 5 give nothing,
// 5 to 6 and 6 to 7 give 20 each, and staying at 7 gives nothing.
TEST(EvaluateDeviceTest, EntStatusCountReportsEachRiseAboveFive) {
  RunEvaluations(Quiet(), TakeSnapshot(Quiet()),
                 {
                     {[](DeviceRecord& r) { r.EntStatusCount = 4; }, false, 0, None},
                     {[](DeviceRecord& r) { r.EntStatusCount = 5; }, false, 0, None},
                     {[](DeviceRecord& r) { r.EntStatusCount = 6; }, false, 20, None},
                     {[](DeviceRecord& r) { r.EntStatusCount = 7; }, false, 20, None},
                     {None, false, 0, None},
                 });
}

TEST(EvaluateDeviceTest, DepletedAndBypassTogetherLetDepletedWinAndClearBoth) {
  DeviceRecord record = Quiet();
  record.UpsFault = 1;
  const StatusSnapshot snapshot = TakeSnapshot(record);
  RunEvaluations(record, snapshot,
                 {
                     {[](DeviceRecord& r) {
                        // Both fields rise from 0. Bypass alone would give 29, but the depleted
                        // battery is tested later and gives 7. BatteryDepleted itself stays 1,
                        // while bypass and the old fault are cleared.
                        r.BatteryDepleted = 1;
                        r.BypassActive = 1;
                      },
                      false, 7,
                      [](DeviceRecord& r) {
                        r.BypassActive = 0;
                        r.UpsFault = 0;
                      }},
                     // The next reply sets bypass again: against the cleared snapshot it rises.
                     {[](DeviceRecord& r) { r.BypassActive = 1; }, false, 29, None},
                 });
}

TEST(EvaluateDeviceTest, LastTestInTheListWins) {
  // Link lost, battery low and an enterprise alarm at once: the alarm is listed last.
  RunEvaluations(Quiet(), TakeSnapshot(Quiet()),
                 {
                     {[](DeviceRecord& r) {
                        // Alone, the timeout would give 1, the low battery 6 and the alarm 23.
                        // Only the last is returned, yet the other two also enter the snapshot and
                        // are not reported later.
                        r.BatteryLow = 1;
                        r.EntAlarm[2] = 1;
                      },
                      true, 23, None},
                 });
}

}  // namespace
}  // namespace korval::kernel
