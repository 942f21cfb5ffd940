/*
 * Tallies the devices of every listed group by state and turns the counts into the tray's worst
 * state and its summary text. DeviceWatch::Read takes the group list, then each group's device
 * list and display file, and feeds them to the GroupWatch kept for that port. Only groups_ lives
 * on between calls; the DeviceStates returned is counted afresh, and Worst and Summary use nothing
 * but its counts.
 */
#include "tray/device_states.h"

#include <algorithm>

#include "common/formats/device_lists.h"
#include "common/model/device_freshness.h"
#include "common/model/device_state.h"
#include "common/model/vocabulary.h"
#include "common/formats/display_file.h"
#include "common/platform/files.h"
#include "common/formats/group_list.h"

namespace korval::tray {

TrayState DeviceStates::Worst() const {
  // A lost or stale device outranks the rest: 1 stale and 5 on battery still give LinkLost.
  if (linkLost > 0 || stale > 0) {
    return TrayState::LinkLost;
  }
  if (onBatteryOrFault > 0) {
    return TrayState::BatteryOrFault;
  }
  return TrayState::AllWell;
}

std::string DeviceStates::Summary() const {
  if (devices == 0) {
    return {};
  }
  // Each part repeats the total: "1 of 12 devices without link, 2 of 12 devices on battery or with
  // a fault".
  const std::string of = " of " + std::to_string(devices) + " devices";
  std::string summary;
  if (linkLost > 0) {
    summary = std::to_string(linkLost) + of + " without link";
  }
  if (stale > 0) {
    if (!summary.empty()) {
      summary += ", ";
    }
    summary += std::to_string(stale) + of + " with stale data";
  }
  if (onBatteryOrFault > 0) {
    if (!summary.empty()) {
      summary += ", ";
    }
    summary += std::to_string(onBatteryOrFault) + of + " on battery or with a fault";
  }
  if (summary.empty()) {
    // The word of the suite's vocabulary, as korvalctl and the display say it.
    const std::string well = Word(LookOf(DeviceState::Linked).textKey);
    summary = devices == 1 ? "1 device " + well
                           : "All " + std::to_string(devices) + " devices " + well;
  }
  return summary;
}

DeviceStates DeviceWatch::Read(const std::string& dataRoot, SteadyTime steadyNow,
                               std::chrono::system_clock::time_point now) {
  DeviceStates states;
  const auto groupLines = files::ReadLines(files::Resolve(dataRoot, kGroupListFileName));
  const std::vector<uint16_t> ports =
      groupLines ? ListedGroups(*groupLines) : std::vector<uint16_t>{};
  // A group that left the list starts anew when it comes back.
  std::erase_if(groups_, [&ports](const auto& group) {
    return std::find(ports.begin(), ports.end(), group.first) == ports.end();
  });
  for (const uint16_t port : ports) {
    const std::string group = GroupFolder(dataRoot, port);
    const auto devices = ReadListedDevices(group);
    // A group whose device list cannot be read adds nothing to the totals, but its watch stays in
    // groups_ for the next call.
    if (!devices) {
      continue;
    }
    GroupWatch& watch = groups_[port];
    const size_t count = devices->DeviceCount();
    const DisplayFile display = ReadDisplayFile(group, now);
    // The reading goes in before any state is asked for, so all devices of the group are judged on
    // the same display file.
    watch.Observe(display, count, steadyNow, now);
    const std::chrono::seconds maxAge = DefaultMaxAge(count);
    for (size_t i = 0; i < count; ++i) {
      ++states.devices;
      const DeviceRecord* record = watch.Record(i);
      // Before its first reply a device has no link either.
      switch (WatchedStateOf(watch, i, steadyNow, maxAge)) {
        case DeviceState::NoData:
        case DeviceState::LinkLost:
          ++states.linkLost;
          break;
        case DeviceState::Stale:
          ++states.stale;
          break;
        case DeviceState::Fault:
        case DeviceState::OnBattery:
          ++states.onBatteryOrFault;
          break;
        case DeviceState::OutputOff:
        case DeviceState::BatteryLow:
          // These states do not tell whether the device runs on battery, so the record's flag
          // decides. Without a record it counts in the total only.
          if (record != nullptr && record->OnBattery)
            ++states.onBatteryOrFault;
          break;
        default:
          break;
      }
    }
  }
  return states;
}

}  // namespace korval::tray
