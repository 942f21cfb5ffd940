/*
 * Turns one device record into a sorted list of named text values, together with its status flags
 * and alarm text. DeviceVariables walks a table of getters, where a getter that returns nullopt
 * drops its row, then adds the values that need the date, the device's own texts or several fields
 * at once. UpsStatus calls UpsAlarm for its ALARM flag, so the status and the alarm text rest on
 * the same tests. Nothing is kept between calls.
 */
#include "bridge/variables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "bridge/ascii_text.h"
#include "common/model/device_state.h"
#include "common/platform/program_names.h"

namespace korval::bridge {
namespace {

using Getter = std::optional<std::string> (*)(const DeviceRecord&);

// This overload always yields a value, so a field passed as a plain number is served even when it
// is 0; it returns an optional only to fit Getter.
std::optional<std::string> Number(unsigned value) {
  return std::to_string(value);
}

// A reading outside its physical range is not served.
std::optional<std::string> Number(std::optional<unsigned> value) {
  if (!value)
    return std::nullopt;
  return std::to_string(*value);
}

// For fields where 0 stands for "not known": the variable is then left out.
std::optional<std::string> NonZero(unsigned value) {
  if (value == 0)
    return std::nullopt;
  return std::to_string(value);
}

// Gates every phase row of the table, so that the records of other kinds give no phase variables.
bool ThreePhase(const DeviceRecord& r) {
  return r.DeviceKind == kKindSAgent;
}

// One table row. The getters are lambdas without captures, which convert to plain function
// pointers and let the table be constexpr; number is copied into NutVariable::number.
struct Row {
  const char* name;
  bool number;
  Getter get;
};

// Values that come straight from one field of the record. ups.status,
// ups.alarm and battery.date need the day and are made below.
constexpr Row kRows[] = {
    {"battery.charge", true, [](const DeviceRecord& r) { return Number(ReadingsOf(r).charge); }},
    {"battery.runtime", true, [](const DeviceRecord& r) { return Number(r.RuntimeRemaining); }},
    // The kernel stores 0 for a reading above 80 degrees: unknown.
    {"battery.temperature", true,
     [](const DeviceRecord& r) { return NonZero(ReadingsOf(r).temperature.value_or(0)); }},
    {"device.type", false, [](const DeviceRecord&) { return std::optional<std::string>("ups"); }},
    {"driver.name", false,
     [](const DeviceRecord&) { return std::optional<std::string>(kKernelProgram); }},
    {"input.frequency", true, [](const DeviceRecord& r) { return Number(r.InputFrequency); }},
    {"input.voltage", true,
     [](const DeviceRecord& r) { return Number(ReadingsOf(r).inputVoltage); }},
    {"output.frequency", true, [](const DeviceRecord& r) { return Number(r.OutputFrequency); }},
    {"output.voltage", true,
     [](const DeviceRecord& r) { return Number(ReadingsOf(r).outputVoltage); }},
    {"ups.load", true, [](const DeviceRecord& r) { return Number(ReadingsOf(r).load); }},
    // The three phases that "S Agent" cards report in the enterprise subtree.
    {"input.phases", true,
     [](const DeviceRecord& r) { return ThreePhase(r) ? Number(3) : std::nullopt; }},
    {"input.L1-N.voltage", true,
     [](const DeviceRecord& r) {
       // The phase arrays count from 0 while the variable names count from L1, so index 0 is L1.
       return ThreePhase(r) ? Number(ReadingsOf(r).phaseInputVoltage[0]) : std::nullopt;
     }},
    {"input.L2-N.voltage", true,
     [](const DeviceRecord& r) {
       return ThreePhase(r) ? Number(ReadingsOf(r).phaseInputVoltage[1]) : std::nullopt;
     }},
    {"input.L3-N.voltage", true,
     [](const DeviceRecord& r) {
       return ThreePhase(r) ? Number(ReadingsOf(r).phaseInputVoltage[2]) : std::nullopt;
     }},
    {"output.phases", true,
     [](const DeviceRecord& r) { return ThreePhase(r) ? Number(3) : std::nullopt; }},
    {"output.L1-N.voltage", true,
     [](const DeviceRecord& r) {
       return ThreePhase(r) ? Number(ReadingsOf(r).phaseOutputVoltage[0]) : std::nullopt;
     }},
    {"output.L2-N.voltage", true,
     [](const DeviceRecord& r) {
       return ThreePhase(r) ? Number(ReadingsOf(r).phaseOutputVoltage[1]) : std::nullopt;
     }},
    {"output.L3-N.voltage", true,
     [](const DeviceRecord& r) {
       return ThreePhase(r) ? Number(ReadingsOf(r).phaseOutputVoltage[2]) : std::nullopt;
     }},
    {"output.L1.power.percent", true,
     [](const DeviceRecord& r) {
       return ThreePhase(r) ? Number(ReadingsOf(r).phaseLoad[0]) : std::nullopt;
     }},
    {"output.L2.power.percent", true,
     [](const DeviceRecord& r) {
       return ThreePhase(r) ? Number(ReadingsOf(r).phaseLoad[1]) : std::nullopt;
     }},
    {"output.L3.power.percent", true,
     [](const DeviceRecord& r) {
       return ThreePhase(r) ? Number(ReadingsOf(r).phaseLoad[2]) : std::nullopt;
     }},
};

bool AnyEnterpriseAlarm(const DeviceRecord& r) {
  return std::any_of(r.EntAlarm.begin(), r.EntAlarm.end(), [](uint8_t b) { return b != 0; });
}

}  // namespace

// The day number is a DateTime at midnight, so the cast gives the date with no time part.
std::string IsoDate(int32_t dayNumber) {
  const LocalTime t = ToLocalTime(static_cast<DateTime>(dayNumber));
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.year, t.month, t.day);
  return text;
}

// Joins the alarms that stand with "; " in a fixed order, such as "UPS fault; general alarm".
// UpsStatus and DeviceVariables both take an empty result to mean no alarm, so each alarm added
// here also raises the ALARM flag.
std::string UpsAlarm(const DeviceRecord& r) {
  std::string text;
  auto add = [&text](const char* what) {
    if (!text.empty())
      text += "; ";
    text += what;
  };
  if (r.UpsFault != 0)
    add("UPS fault");
  if (r.AgentAlarmA != 0)
    add("agent alarm A");
  if (r.AgentAlarmB != 0)
    add("agent alarm B");
  if (AnyEnterpriseAlarm(r))
    add("enterprise alarm");
  if (GeneralAlarm(r.EntStatusCount))
    add("general alarm");
  return text;
}

// The text starts with exactly one of OB and OL; add puts a blank before each further flag, so no
// separator is left over at either end.
std::string UpsStatus(const DeviceRecord& r, int32_t today) {
  std::string status = r.OnBattery != 0 ? "OB" : "OL";
  auto add = [&status](const char* flag) {
    status += ' ';
    status += flag;
  };
  if (r.BatteryLow != 0 || r.BatteryDepleted != 0)
    add("LB");
  // A date of 0 means that none is stored. The flag comes on the day itself: with 45000 stored, it
  // is absent on day 44999 and present from 45000 on.
  if (r.BatteryDate != 0 && today >= r.BatteryDate)
    add("RB");
  if (OnBypass(r))
    add("BYPASS");
  if (r.OutputOff != 0)
    add("OFF");
  // Modes other than 2 and 3 add no flag.
  if (r.OutputMode == 3)
    add("TRIM");
  if (r.OutputMode == 2)
    add("BOOST");
  if (!UpsAlarm(r).empty())
    add("ALARM");
  return status;
}

std::vector<NutVariable> DeviceVariables(const UpsDevice& device, DateTime now) {
  std::vector<NutVariable> variables;
  // Without data not even ups.status is given, since the record would say nothing about the
  // device.
  if (!device.hasData)
    return variables;
  const DeviceRecord& r = device.record;
  for (const Row& row : kRows) {
    if (auto value = row.get(r))
      variables.push_back({row.name, std::move(*value), row.number});
  }
  if (r.BatteryDate != 0)
    variables.push_back({"battery.date", IsoDate(r.BatteryDate), false});
  // The maker and model that people set for the device, when they did.
  if (!device.maker.empty())
    variables.push_back({"ups.mfr", AsciiText(device.maker), false});
  if (!device.model.empty())
    variables.push_back({"ups.model", AsciiText(device.model), false});
  const std::string alarm = UpsAlarm(r);
  if (!alarm.empty())
    variables.push_back({"ups.alarm", alarm, false});
  // now counts days with the time as a fraction; floor leaves the day number, so 45000.75 gives
  // 45000.
  variables.push_back({"ups.status", UpsStatus(r, static_cast<int32_t>(std::floor(now))), false});
  // The table is not in name order and the values above were appended to it. The comparison is by
  // byte, so capitals come first: "input.L1-N.voltage" stands before "input.frequency".
  std::sort(variables.begin(), variables.end(),
            [](const NutVariable& a, const NutVariable& b) { return a.name < b.name; });
  return variables;
}

}  // namespace korval::bridge
