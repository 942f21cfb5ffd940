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

// Fault covers the device's alarm; battery low covers a depleted battery too;
// bypass is the bypass flag or output mode 1. A device that never answered
// counts as link lost. hasData is DisplayFile::HasData() of the record's file.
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

// When a device's data are too old to act on. The record's last-reply time is
// local time and jumps at a change of daylight saving time, so a reader that
// watches a group measures instead, on its monotonic clock, how long each
// record has stayed the same since the reader last saw it change. The kernel
// rewrites a record with every reply and polls one device of its group a
// second, so data that have not changed for longer than the group's cycle and
// a margin are stale, long before the kernel declares the link lost.
namespace korval {

// The default MaxAge of a group of devices: n + 10 seconds, at least 15.
std::chrono::seconds DefaultMaxAge(size_t groupDevices);

// What a watching reader may say about a device's data.
enum class Freshness {
  NoData,      // the display file is missing or its kernel stopped rewriting it
  NeverHeard,  // its kernel has not heard it, and not since a start this reader saw
  LinkLost,    // the kernel declared the link lost
  Stale,       // unchanged for longer than MaxAge
  Restarting,  // its kernel began anew and has not heard it yet: last known values
  Fresh,
};

class GroupWatch {
 public:
  // One reading of the group's display file at monotonic time now; devices:
  // the devices the group lists.
  // wallNow only dates a kernel start for people.
  void Observe(const DisplayFile& file, size_t devices, SteadyTime now,
               std::chrono::system_clock::time_point wallNow);

  // After Observe. A device that a restarted kernel has not heard again is
  // Restarting for MaxAge after the start, then LinkLost, so that a device
  // that died across the start still counts as lost.
  Freshness Of(size_t device, SteadyTime now, std::chrono::seconds maxAge) const;
  // The record to serve: the one read, or while Restarting the last one that
  // had data (nullptr when there is none).
  const DeviceRecord* Record(size_t device) const;
  // Restarting with last known values older than MaxAge: no longer to act on.
  bool KnownValuesStale(size_t device, SteadyTime now, std::chrono::seconds maxAge) const;

  // When this reader saw the group's kernel begin anew (its display file
  // appeared, or came back after going stale, or every record with a reply
  // was cleared), as wall-clock time; nullopt before that.
  std::optional<std::chrono::system_clock::time_point> KernelStartSeen() const {
    return kernelStartWall_;
  }

 private:
  struct Device {
    DeviceRecord record;   // as last read
    SteadyTime changed{};  // when this reader saw it change
    bool seen = false;
    DeviceRecord known;  // the last record with data
    SteadyTime knownChanged{};
    bool haveKnown = false;
    std::optional<SteadyTime> restartedAt;  // its kernel began anew without having heard it
  };
  std::array<Device, kMaxDevices> devices_{};
  DisplayFile::State lastState_ = DisplayFile::State::Missing;
  bool observed_ = false;
  std::optional<std::chrono::system_clock::time_point> kernelStartWall_;
};

// The state that a reader watching the group shows for a device, after
// Observe: StateOf the record that watch serves, but Stale when its data have
// not changed for longer than maxAge (also the last known values of a
// restarted kernel's device), and LinkLost for a device never heard or not
// heard again within maxAge of a kernel start.
DeviceState WatchedStateOf(const GroupWatch& watch, size_t device, SteadyTime now,
                           std::chrono::seconds maxAge);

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
