// The state of all devices at a glance, for the tray icon: each group of
// "GroupList.txt" with the devices of its "IPList.txt" and the records of its
// "DisData.Dat". A group whose kernel stopped rewriting the display file has
// no data, and its devices count as link lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korval::tray {

enum class TrayState {
  AllWell,         // every device linked and on utility (or no devices)
  BatteryOrFault,  // some on battery or with a fault, none lost
  LinkLost,        // some with no link (or no data)
};

struct DeviceStates {
  int devices = 0;
  int onBatteryOrFault = 0;
  int linkLost = 0;

  TrayState Worst() const;
  // The tool tip's second line, such as "2 of 12 devices on battery or with a
  // fault"; empty without devices.
  std::string Summary() const;
};

// Reads every listed group. A list that cannot be read counts as no groups.
DeviceStates ReadDeviceStates(const std::string& dataRoot,
                              std::chrono::system_clock::time_point now);

}  // namespace korval::tray
