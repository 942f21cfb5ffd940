// The one state a person sees first for a device of a display file: the most
// serious of its conditions. The display program, korvalctl and the tray
// manager's icon all name a device's state by this rule, so they never
// disagree about a device.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/formats/display_file.h"

namespace korval {

// The most serious first.
enum class DeviceState {
  NoData,  // the group's display file is missing or its kernel stopped rewriting it
  LinkLost,
  Fault,
  OutputOff,  // the load has no power: worse than any battery condition
  BatteryLow,
  OnBattery,
  Bypass,
  Linked,
  // Only from a reader that watches the group (WatchedStateOf): the data have
  // not changed for longer than MaxAge, too old to act on. As serious as a
  // lost link; last, so that the severities that the bridge's JSON API gives
  // keep their numbers.
  Stale
};

// The load is fed through the bypass: the bypass flag, or output mode 1.
constexpr bool OnBypass(const DeviceRecord& record) {
  return record.BypassActive != 0 || record.OutputMode == 1;
}

// The "general alarm": more than this many replies in a row with the
// enterprise status that counts in EntStatusCount. The kernel records its
// event when the count rises past it; readers show the alarm while it stands.
inline constexpr uint8_t kGeneralAlarmReplies = 5;
constexpr bool GeneralAlarm(unsigned entStatusCount) {
  return entStatusCount > kGeneralAlarmReplies;
}

// Fault covers the device's alarm; battery low covers a depleted battery too;
// bypass is OnBypass. A device that never answered counts as link lost.
// hasData is DisplayFile::HasData() of the record's file.
DeviceState StateOf(const DeviceRecord& record, bool hasData);

// How a state is shown wherever a person sees it: the language key of its
// words (the display program's "Dsp" keys), the colour behind them (0xRRGGBB)
// and a stable name for machine readers such as the bridge's JSON.
struct StateLook {
  DeviceState state;
  const char* textKey;
  uint32_t colour;
  const char* name;
};
const StateLook& LookOf(DeviceState state);
// 0 for the most serious state, counting up in the order of DeviceState;
// Stale counts as LinkLost.
int Severity(DeviceState state);

}  // namespace korval

namespace korval {

// Physical ranges of the readings. A record holds what the kernel decoded, and
// a card with a fault (or a datagram that was not a reply) can report a load
// of 212 % or 6553 V; a reading outside its range is unknown to every reader
// rather than shown, graphed or served as if it were measured.
inline constexpr unsigned kMaxVolts = 1000;
inline constexpr unsigned kMaxLoadPercent = 250;
inline constexpr unsigned kMaxChargePercent = 100;  // SNMP cards report a percentage
inline constexpr unsigned kMaxTemperatureCelsius = 150;

std::optional<unsigned> PlausibleVolts(unsigned volts);
std::optional<unsigned> PlausibleLoadPercent(unsigned percent);
std::optional<unsigned> PlausibleTemperature(unsigned celsius);
// The charge of an SNMP card over 100 % is unknown; agents' charge is taken as it is.
std::optional<unsigned> PlausibleCharge(unsigned charge, uint8_t deviceKind);

// The readings of one record by these rules; nullopt for each unknown one.
struct PlausibleReadings {
  std::optional<unsigned> inputVoltage;
  std::optional<unsigned> outputVoltage;
  std::optional<unsigned> load;
  std::optional<unsigned> charge;
  std::optional<unsigned> temperature;
  // The three lines of an "S Agent" card (enterprise values).
  std::array<std::optional<unsigned>, 3> phaseInputVoltage;
  std::array<std::optional<unsigned>, 3> phaseOutputVoltage;
  std::array<std::optional<unsigned>, 3> phaseLoad;
};
PlausibleReadings ReadingsOf(const DeviceRecord& record);

}  // namespace korval
