/*
 * Decides when a device gets its extra poll after a trap and when the answer is ready to evaluate.
 * A device number moves from the queue through Due into a wait that Sent starts, and the wait ends
 * in Answered, Evaluated or Forget. Request and Sent index the arrays unchecked, so their device
 * numbers must be below kMaxDevices.
 */
#include "kernel/trap_polls.h"

#include <string>

namespace korval::kernel {

std::string DottedAddress(const std::array<uint8_t, 4>& address) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
         std::to_string(address[2]) + "." + std::to_string(address[3]);
}

void TrapPolls::Request(size_t device) {
  if (queued_[device])
    return;
  queued_[device] = true;
  queue_.push_back(device);
}

std::vector<size_t> TrapPolls::Due(SteadyTime now) {
  std::vector<size_t> due;
  // A device still inside its spacing keeps its place but does not hold up those queued behind it.
  for (auto it = queue_.begin(); it != queue_.end() && due.size() < kTrapPollsPerTick;) {
    const std::optional<SteadyTime>& last = lastPoll_[*it];
    if (last && now - *last < kTrapPollSpacing) {
      ++it;  // stays queued for a later tick
      continue;
    }
    due.push_back(*it);
    queued_[*it] = false;
    it = queue_.erase(it);
  }
  return due;
}

void TrapPolls::Sent(size_t device, SteadyTime now, uint32_t tick) {
  lastPoll_[device] = now;
  // A poll sent in tick 10 can be answered in ticks 11 to 13; Answered looks for the reply before
  // it ends the wait in tick 13.
  awaiting_[device] = Wait{now, tick, tick + kTrapReplyTicks};
}

std::vector<size_t> TrapPolls::Answered(const DeviceTable& table, uint32_t tick) {
  std::vector<size_t> answered;
  for (size_t device = 0; device < kMaxDevices; ++device) {
    std::optional<Wait>& wait = awaiting_[device];
    if (!wait || tick <= wait->sentTick)
      continue;
    const std::optional<SteadyTime>& reply = table.lastReplySteady[device];
    if (reply && *reply >= wait->sent) {
      answered.push_back(device);
      wait.reset();
    } else if (tick >= wait->untilTick) {
      wait.reset();
    }
  }
  return answered;
}

void TrapPolls::Evaluated(size_t device, const DeviceTable& table) {
  if (device >= kMaxDevices || !awaiting_[device])
    return;
  const std::optional<SteadyTime>& reply = table.lastReplySteady[device];
  if (reply && *reply >= awaiting_[device]->sent)
    awaiting_[device].reset();
}

// lastPoll_ and counters_ stay, so the spacing goes on by device number and the next Intake still
// notices changed counters.
void TrapPolls::Forget() {
  queue_.clear();
  queued_.fill(false);
  awaiting_.fill(std::nullopt);
}

}  // namespace korval::kernel
