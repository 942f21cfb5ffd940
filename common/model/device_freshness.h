// When a device's data are too old to act on. The record's last-reply time is
// local time and jumps at a change of daylight saving time, so a reader that
// watches a group measures instead, on its monotonic clock, how long each
// record has stayed the same since the reader last saw it change. The kernel
// rewrites a record with every reply and polls one device of its group a
// second, so data that have not changed for longer than the group's cycle and
// a margin are stale, long before the kernel declares the link lost.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

#include "common/base/clock.h"
#include "common/formats/display_file.h"
#include "common/model/device_state.h"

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
