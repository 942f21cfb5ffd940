// The staleness rule of common/model/device_freshness.h.
#include "common/model/device_freshness.h"

#include <algorithm>

namespace korval {
namespace {

// The kernel counts its polls of an SNMP card in the record whether or not
// the card answers: that count is no news of the device.
bool SameRecord(DeviceRecord a, DeviceRecord b) {
  a.PollCount = 0;
  b.PollCount = 0;
  std::array<uint8_t, kDeviceRecordSize> x{};
  std::array<uint8_t, kDeviceRecordSize> y{};
  EncodeDeviceRecord(a, x);
  EncodeDeviceRecord(b, y);
  return x == y;
}

}  // namespace

std::chrono::seconds DefaultMaxAge(size_t groupDevices) {
  // The floor holds up to 5 devices (3 give 13, raised to 15 s); from 6 on the sum rules, so 20
  // give 30 s.
  return std::max(std::chrono::seconds(15),
                  std::chrono::seconds(static_cast<std::chrono::seconds::rep>(groupDevices) + 10));
}

void GroupWatch::Observe(const DisplayFile& file, size_t devices, SteadyTime now,
                         std::chrono::system_clock::time_point wallNow) {
  devices = std::min(devices, kMaxDevices);
  if (!file.HasData()) {
    // What was known stays known: a kernel that comes back soon restarted.
    lastState_ = file.state;
    // With observed_ set, a state other than Fresh kept here makes the next reading that has data
    // count as a kernel start.
    observed_ = true;
    return;
  }
  // This pass compares the previous records with the new ones, so it must end before the loop
  // below overwrites them. One device losing its reply while another keeps its own is not a start.
  bool anyDropped = false;
  bool anyKept = false;
  bool anyReply = false;
  for (size_t i = 0; i < devices; ++i) {
    const Device& d = devices_[i];
    const bool hadReply = d.seen && d.record.LastReply != 0.0;
    const bool hasReply = file.records[i].LastReply != 0.0;
    anyDropped = anyDropped || (hadReply && !hasReply);
    anyKept = anyKept || (hadReply && hasReply);
    anyReply = anyReply || hasReply;
  }
  // A kernel begins with every record empty: its file appears or comes back,
  // or the records that had replies are all cleared at once.
  const bool began = (observed_ && lastState_ != DisplayFile::State::Fresh) ||
                     (!observed_ && !anyReply) || (anyDropped && !anyKept);
  // A first reading that already holds replies dates no start: that kernel ran before this reader
  // looked.
  if (began)
    kernelStartWall_ = wallNow;
  for (size_t i = 0; i < devices; ++i) {
    const DeviceRecord& record = file.records[i];
    Device& d = devices_[i];
    if (!d.seen || !SameRecord(d.record, record))
      d.changed = now;
    d.record = record;
    d.seen = true;
    if (record.LastReply != 0.0) {
      d.restartedAt.reset();
      // A record with the link lost does not replace known, so the last values read before the
      // loss stay, with the time they changed.
      if (record.LinkLost == 0) {
        d.known = record;
        d.knownChanged = d.changed;
        d.haveKnown = true;
      }
    } else if (began) {
      // Set only on a reading that shows a start; later ones without a reply leave it, so the wait
      // is not prolonged.
      d.restartedAt = now;
    }
  }
  // A device no longer listed is forgotten, and counts as unseen if it is listed again.
  for (size_t i = devices; i < kMaxDevices; ++i)
    devices_[i] = Device{};
  lastState_ = DisplayFile::State::Fresh;
  observed_ = true;
}

Freshness GroupWatch::Of(size_t device, SteadyTime now, std::chrono::seconds maxAge) const {
  if (lastState_ != DisplayFile::State::Fresh || device >= kMaxDevices)
    return Freshness::NoData;
  const Device& d = devices_[device];
  if (d.record.LastReply == 0.0) {
    // With a maxAge of 15 s, a start at 100 s gives Restarting up to and including 115 s, then
    // LinkLost.
    if (d.restartedAt && now - *d.restartedAt <= maxAge)
      return Freshness::Restarting;
    return d.restartedAt ? Freshness::LinkLost : Freshness::NeverHeard;
  }
  if (d.record.LinkLost != 0)
    return Freshness::LinkLost;
  if (now - d.changed > maxAge)
    return Freshness::Stale;
  return Freshness::Fresh;
}

const DeviceRecord* GroupWatch::Record(size_t device) const {
  if (device >= kMaxDevices)
    return nullptr;
  const Device& d = devices_[device];
  if (d.record.LastReply == 0.0)
    return d.haveKnown ? &d.known : nullptr;
  return &d.record;
}

bool GroupWatch::KnownValuesStale(size_t device, SteadyTime now,
                                  std::chrono::seconds maxAge) const {
  if (device >= kMaxDevices)
    return true;
  const Device& d = devices_[device];
  // The age runs from the last change, not from the restart: values changed at 100 s are stale at
  // 116 s with a maxAge of 15 s, even if a restart at 110 s keeps the device Restarting.
  return !d.haveKnown || now - d.knownChanged > maxAge;
}

DeviceState WatchedStateOf(const GroupWatch& watch, size_t device, SteadyTime now,
                           std::chrono::seconds maxAge) {
  switch (watch.Of(device, now, maxAge)) {
    case Freshness::NoData:
      return DeviceState::NoData;
    case Freshness::NeverHeard:
    case Freshness::LinkLost:
      return DeviceState::LinkLost;
    case Freshness::Stale:
      return DeviceState::Stale;
    case Freshness::Restarting: {
      const DeviceRecord* known = watch.Record(device);
      if (known == nullptr)
        return DeviceState::LinkLost;
      if (watch.KnownValuesStale(device, now, maxAge))
        return DeviceState::Stale;
      return StateOf(*known, true);
    }
    case Freshness::Fresh:
      break;
  }
  // Fresh implies a LastReply other than 0, and for such a record Record does not return nullptr.
  return StateOf(*watch.Record(device), true);
}

}  // namespace korval
