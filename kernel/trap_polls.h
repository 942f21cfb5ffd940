// Polls that a trap asks for. The trap receiver raises a device's counter in
// "TrapPoll.Dat" for each trap it takes from a listed device; the kernel reads
// the file every tick and polls each device whose counter changed out of turn,
// beside the rotation's request, then evaluates it at the first tick after its
// reply is in. Bounded so that a flood of traps costs the devices and the
// network little: at most kTrapPollsPerTick extra datagrams per tick, at most
// one per device per kTrapPollSpacing. A trap asks for a poll only; the state
// and the events still come from the device's reply alone.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "common/base/clock.h"
#include "common/formats/trap_request.h"
#include "kernel/device_table.h"

namespace korval::kernel {

inline constexpr size_t kTrapPollsPerTick = 2;
inline constexpr std::chrono::seconds kTrapPollSpacing{2};
// Ticks after its poll in which a device's reply still counts; without one
// by then the rotation's own visit sees the device.
inline constexpr uint32_t kTrapReplyTicks = 3;

class TrapPolls {
 public:
  // The file's entries as read this tick (nullopt when it is missing or not
  // such a file). findDevice maps a dotted address to its device number, or
  // -1. The first call only takes the counters as they are.
  template <typename FindDevice>
  void Intake(const std::optional<std::vector<TrapPollEntry>>& entries, FindDevice findDevice);
  // The devices to poll out of turn now, taken off the queue: at most
  // kTrapPollsPerTick, none polled so within kTrapPollSpacing, oldest
  // request first. Sent() must follow for each one that was polled.
  std::vector<size_t> Due(SteadyTime now);
  void Sent(size_t device, SteadyTime now, uint32_t tick);
  // The devices polled out of turn in an earlier tick whose reply is in
  // (replied at or after the poll); they are no longer awaited. Waits past
  // kTrapReplyTicks end.
  std::vector<size_t> Answered(const DeviceTable& table, uint32_t tick);
  // The rotation's evaluation of the device has seen its reply.
  void Evaluated(size_t device, const DeviceTable& table);
  // The lists were reloaded: the numbers may name other devices now.
  void Forget();

  size_t Queued() const { return queue_.size(); }
  bool Awaiting(size_t device) const { return device < kMaxDevices && awaiting_[device].has_value(); }

 private:
  void Request(size_t device);

  struct Wait {
    SteadyTime sent;
    uint32_t sentTick;
    uint32_t untilTick;
  };
  bool baseline_ = false;
  std::map<uint32_t, uint32_t> counters_;  // by address, first number highest
  std::deque<size_t> queue_;
  std::array<bool, kMaxDevices> queued_{};
  std::array<std::optional<SteadyTime>, kMaxDevices> lastPoll_{};
  std::array<std::optional<Wait>, kMaxDevices> awaiting_{};
};

std::string DottedAddress(const std::array<uint8_t, 4>& address);

template <typename FindDevice>
void TrapPolls::Intake(const std::optional<std::vector<TrapPollEntry>>& entries,
                       FindDevice findDevice) {
  const bool first = !baseline_;
  baseline_ = true;
  if (!entries)
    return;
  for (const TrapPollEntry& entry : *entries) {
    const uint32_t key = static_cast<uint32_t>(entry.address[0]) << 24 |
                         static_cast<uint32_t>(entry.address[1]) << 16 |
                         static_cast<uint32_t>(entry.address[2]) << 8 | entry.address[3];
    const auto known = counters_.find(key);
    const bool changed = known == counters_.end() || known->second != entry.counter;
    counters_[key] = entry.counter;
    if (first || !changed)
      continue;
    const int device = findDevice(DottedAddress(entry.address));
    if (device >= 0 && static_cast<size_t>(device) < kMaxDevices)
      Request(static_cast<size_t>(device));
  }
}

}  // namespace korval::kernel
