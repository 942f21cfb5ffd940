// The state of all devices at a glance, for the tray icon: each group of
// "GroupList.txt" with the devices of its "IPList.txt" and the records of its
// "DisData.Dat". A group whose kernel stopped rewriting the display file has
// no data, and its devices count as link lost; a device whose data have not
// changed for longer than its group's MaxAge is stale, as the bridge and the
// display program see it (common/model/device_state.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/model/device_freshness.h"
#include "common/model/device_state.h"

namespace korval::tray {

enum class TrayState {
  AllWell,         // every device linked and on utility (or no devices)
  BatteryOrFault,  // some on battery or with a fault, none lost
  LinkLost,        // some with no link, no data or stale data
};

struct DeviceStates {
  int devices = 0;
  int onBatteryOrFault = 0;
  int linkLost = 0;
  int stale = 0;

  TrayState Worst() const;
  // The tool tip's second line, such as "2 of 12 devices on battery or with a
  // fault"; empty without devices.
  std::string Summary() const;
};

// Reads every listed group at each tick and keeps, per group, how long each
// record has stayed the same. A list that cannot be read counts as no groups.
class DeviceWatch {
 public:
  // steadyNow measures the staleness; now dates the display files.
  DeviceStates Read(const std::string& dataRoot, SteadyTime steadyNow,
                    std::chrono::system_clock::time_point now);

 private:
  std::map<uint16_t, GroupWatch> groups_;
};

}  // namespace korval::tray
