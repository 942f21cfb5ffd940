// The event tests are one ordered table: a reader can hold it beside the list
// of event codes, and "last wins" is simply the walk from top to bottom.
#include "kernel/evaluation.h"

#include <cstddef>

#include "common/model/device_state.h"

namespace korval::kernel {
namespace {

// Byte positions of the snapshot; the tests name their field by these.
enum SnapshotByte : uint8_t {
  kLinkLost = 0,
  kOnBattery = 1,
  kUpsFault = 2,
  kBatteryLow = 3,
  kBatteryDepleted = 4,
  kAgentAlarmA = 5,
  kAgentAlarmB = 6,
  kEntStatusCount = 7,
  kEntAlarm4 = 8,  // .. kEntAlarm4 + 7 for EntAlarm11
  kAgentCondition = 16,
  kBypassActive = 17,
  kOutputOff = 18,
};

enum class Change : uint8_t { Rises, Falls };

// What else must hold for a test, beyond the change of its field.
enum class Condition : uint8_t { None, BatteryNotDepleted, AboveFive };

// What a test that holds clears in the record. Each clearing names a field whose
// own tests all come earlier in the table, so clearing as the walk goes is the
// same as clearing after every test of that field.
enum class Clearing : uint8_t { None, UpsFault, BypassActive };

struct EventTest {
  uint8_t field;  // SnapshotByte
  Change change;
  EventCode code;
  Condition condition = Condition::None;
  Clearing clearing = Clearing::None;
};

constexpr EventTest kEventTests[] = {
    {kLinkLost, Change::Rises, kEventLinkLost},
    {kLinkLost, Change::Falls, kEventLinkRestored},
    {kOnBattery, Change::Rises, kEventOnBattery},
    {kOnBattery, Change::Falls, kEventOnUtility},
    {kUpsFault, Change::Rises, kEventUpsFault},
    {kBatteryLow, Change::Rises, kEventBatteryLow},
    {kAgentAlarmA, Change::Rises, kEventAgentAlarmA},
    {kAgentAlarmB, Change::Rises, kEventAgentAlarmB},
    {kUpsFault, Change::Falls, kEventBackToNormal, Condition::BatteryNotDepleted},
    {kBatteryDepleted, Change::Falls, kEventBackToNormal},
    {kEntStatusCount, Change::Rises, kEventGeneralAlarm, Condition::AboveFive},
    {kEntAlarm4 + 0, Change::Rises, kEventEntAlarm4},
    {kEntAlarm4 + 1, Change::Rises, kEventEntAlarm5},
    {kEntAlarm4 + 2, Change::Rises, kEventEntAlarm6},
    {kEntAlarm4 + 3, Change::Rises, kEventEntAlarm7},
    {kEntAlarm4 + 4, Change::Rises, kEventEntAlarm8},
    {kEntAlarm4 + 5, Change::Rises, kEventEntAlarm9},
    {kEntAlarm4 + 6, Change::Rises, kEventEntAlarm10},
    {kEntAlarm4 + 7, Change::Rises, kEventEntAlarm11},
    {kAgentCondition, Change::Rises, kEventAgentCondition},
    {kAgentCondition, Change::Falls, kEventAgentConditionCleared},
    {kBypassActive, Change::Rises, kEventBypassOn, Condition::None, Clearing::UpsFault},
    {kBypassActive, Change::Falls, kEventBypassOff},
    {kBatteryDepleted, Change::Rises, kEventBatteryDepleted, Condition::None,
     Clearing::BypassActive},
    {kOutputOff, Change::Rises, kEventOutputOff},
    {kOutputOff, Change::Falls, kEventOutputOn},
};
static_assert(std::size(kEventTests) == 26);

constexpr bool ClearingFollowsItsField(Clearing clearing, uint8_t field) {
  size_t clearingAt = 0;
  size_t lastOfField = 0;
  for (size_t i = 0; i < std::size(kEventTests); ++i) {
    if (kEventTests[i].clearing == clearing)
      clearingAt = i;
    if (kEventTests[i].field == field)
      lastOfField = i;
  }
  return clearingAt > lastOfField;
}
static_assert(ClearingFollowsItsField(Clearing::UpsFault, kUpsFault));
static_assert(ClearingFollowsItsField(Clearing::BypassActive, kBypassActive));

// The tests agree with the table of event codes: a rise raises a condition
// that stands, a fall the event that ends what the rise of that field raised.
constexpr bool TestsAgreeWithTheCodes() {
  for (const EventTest& test : kEventTests) {
    const std::optional<size_t> row = EventCodeIndex(test.code);
    if (!row || kEventCodes[*row].stands != (test.change == Change::Rises))
      return false;
    for (const EventTest& rise : kEventTests)
      if (test.change == Change::Falls && rise.change == Change::Rises &&
          rise.field == test.field && !Clears(test.code, rise.code))
        return false;
  }
  return true;
}
static_assert(TestsAgreeWithTheCodes());

bool Holds(const EventTest& test, const StatusSnapshot& now, const StatusSnapshot& before) {
  const uint8_t value = now[test.field];
  const uint8_t previous = before[test.field];
  if (test.change == Change::Rises ? value <= previous : value >= previous)
    return false;
  switch (test.condition) {
    case Condition::None:
      return true;
    case Condition::BatteryNotDepleted:
      return now[kBatteryDepleted] == 0;
    case Condition::AboveFive:
      return GeneralAlarm(value);
  }
  return false;
}

void Clear(Clearing clearing, DeviceRecord& record) {
  switch (clearing) {
    case Clearing::None:
      break;
    case Clearing::UpsFault:
      record.UpsFault = 0;
      break;
    case Clearing::BypassActive:
      record.BypassActive = 0;
      break;
  }
}

}  // namespace

StatusSnapshot TakeSnapshot(const DeviceRecord& r) {
  StatusSnapshot s{};
  s[kLinkLost] = r.LinkLost;
  s[kOnBattery] = r.OnBattery;
  s[kUpsFault] = r.UpsFault;
  s[kBatteryLow] = r.BatteryLow;
  s[kBatteryDepleted] = r.BatteryDepleted;
  s[kAgentAlarmA] = r.AgentAlarmA;
  s[kAgentAlarmB] = r.AgentAlarmB;
  s[kEntStatusCount] = r.EntStatusCount;
  for (size_t i = 0; i < r.EntAlarm.size(); ++i)
    s[kEntAlarm4 + i] = r.EntAlarm[i];
  s[kAgentCondition] = r.AgentCondition;
  s[kBypassActive] = r.BypassActive;
  s[kOutputOff] = r.OutputOff;
  return s;
}

uint8_t EvaluateDevice(DeviceRecord& record, StatusSnapshot& snapshot, bool linkTimedOut) {
  if (linkTimedOut) {
    // Identified again once it answers: it may be another device by then.
    record.LinkLost = 1;
    record.DeviceKind = kKindUnidentified;
  } else {
    record.LinkLost = 0;
    record.OutputOff = record.OutputVoltage == 0 ? 1 : 0;
  }

  // The tests compare the values as they stand now; a clearing made during the
  // walk concerns only fields whose tests are already behind it.
  const StatusSnapshot now = TakeSnapshot(record);
  uint8_t code = kNoEvent;
  for (const EventTest& test : kEventTests) {
    if (!Holds(test, now, snapshot))
      continue;
    code = test.code;
    Clear(test.clearing, record);
  }

  // A standing fault is then reported again as code 5 when the next reply sets it.
  if (code != kNoEvent && code != kEventUpsFault)
    record.UpsFault = 0;

  snapshot = TakeSnapshot(record);
  return code;
}

}  // namespace korval::kernel
