// The group's device list and name list, and the per-device settings in
// "KORVAL.ini". The line number of a device is its device number everywhere in
// the kernel. A line reaches the file system only when it is a dotted IPv4
// address, so that a hostile line such as "../../x" cannot create or delete
// anything outside the group directory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/clock.h"
#include "common/formats/data_root.h"
#include "common/formats/device_lists.h"
#include "kernel/decoder.h"
#include "kernel/device_table.h"
#include "kernel/settings.h"

namespace korval::kernel {

// A new battery is due three years after the kernel first sees the device.
inline constexpr int kBatteryLifeDays = 1095;

struct DeviceSettings {
  uint8_t LogEnable = 0;
  uint16_t LogInterval = 0;  // loaded and kept; nothing in the kernel uses it
};

class DeviceLists final : public DeviceDirectory {
 public:
  DeviceLists(const Clock& clock, DeviceTable& table, FaultReports& faults)
      : clock_(clock), table_(table), faults_(faults) {}

  // groupDirectory ends with "/".
  void SetGroupDirectory(std::string groupDirectory) {
    groupDirectory_ = std::move(groupDirectory);
  }

  // Start-up: both lists from the group directory; a missing file is created empty.
  void LoadAtStartup();
  // Reload command: both lists again. When either file cannot be read the lists
  // stay as they were, the fault is reported and false returned.
  bool Reload();
  // Reads "KORVAL.ini" of every listed device into its settings and BatteryDate.
  void LoadDeviceSettings();

  int FindDevice(std::string_view address) const override;
  size_t DeviceCount() const override { return lists_.addresses.size(); }
  // Appends the address to both lists (the address as its name) and rewrites
  // both files, then reloads the settings. Nothing happens when the list is
  // full.
  void AddDevice(const std::string& address) override;

  // The device's line; empty beyond the list.
  const std::string& Address(size_t device) const;
  // Its name (common/formats/device_lists.h); empty beyond the list.
  const std::string& Name(size_t device) const;
  // group directory + address + "/", only for a dotted IPv4 line.
  std::optional<std::string> DeviceFolder(size_t device) const;
  const DeviceSettings& Settings(size_t device) const { return settings_[device % kMaxDevices]; }
  const std::vector<std::string>& Devices() const { return lists_.addresses; }
  const std::vector<std::string>& Names() const { return lists_.names; }

 private:
  void Take(ListedDevices lists);
  void LoadOneDevice(size_t device);

  const Clock& clock_;
  DeviceTable& table_;
  FaultReports& faults_;
  std::string groupDirectory_;
  ListedDevices lists_;  // at most kMaxDevices, names as long as addresses
  std::array<DeviceSettings, kMaxDevices> settings_{};
};

}  // namespace korval::kernel
