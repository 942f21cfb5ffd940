#include "kernel/device_lists.h"

#include <cmath>
#include <string>

#include "common/files.h"
#include "common/ini_file.h"
#include "kernel/udp_endpoint.h"

namespace korval::kernel {
namespace {

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

const std::string kNoText;

}  // namespace

std::optional<std::vector<std::string>> DeviceLists::ReadList(const char* file,
                                                              bool createMissing) {
  const std::string path = files::Resolve(groupDirectory_, file);
  if (!files::Exists(path)) {
    if (!createMissing) {
      faults_.Report(Fault::Reload, std::string("cannot reload the device lists: ") + path +
                                        " is missing; the lists stay as they were");
      return std::nullopt;
    }
    files::Touch(path);
    return std::vector<std::string>{};
  }
  std::optional<std::vector<std::string>> lines = files::ReadLines(path);
  if (!lines) {
    faults_.Report(Fault::Reload, "cannot read " + path);
  }
  return lines;
}

void DeviceLists::Take(std::vector<std::string> devices, std::vector<std::string> names) {
  if (devices.size() > kMaxDevices) {
    faults_.Report(Fault::ListOverflow, std::string(kDeviceListFileName) + " in " + groupDirectory_ +
                                            " has " + std::to_string(devices.size()) +
                                            " lines; only the first 64 are devices");
    devices.resize(kMaxDevices);
  } else {
    faults_.Clear(Fault::ListOverflow);
  }
  // Names beyond the table belong to no device.
  if (names.size() > kMaxDevices)
    names.resize(kMaxDevices);
  devices_ = std::move(devices);
  names_ = std::move(names);
}

void DeviceLists::LoadAtStartup() {
  std::optional<std::vector<std::string>> devices = ReadList(kDeviceListFileName, true);
  std::optional<std::vector<std::string>> names = ReadList(kNameListFileName, true);
  Take(devices.value_or(std::vector<std::string>{}), names.value_or(std::vector<std::string>{}));
}

bool DeviceLists::Reload() {
  std::optional<std::vector<std::string>> devices = ReadList(kDeviceListFileName, false);
  if (!devices)
    return false;
  std::optional<std::vector<std::string>> names = ReadList(kNameListFileName, false);
  if (!names)
    return false;
  faults_.Clear(Fault::Reload);
  Take(std::move(*devices), std::move(*names));
  return true;
}

void DeviceLists::LoadDeviceSettings() {
  for (size_t device = 0; device < devices_.size(); ++device)
    LoadOneDevice(device);
}

void DeviceLists::LoadOneDevice(size_t device) {
  const std::optional<std::string> folder = DeviceFolder(device);
  if (!folder)
    return;
  // One level only: the group directory exists, and a device directory that
  // cannot be made leaves the device's values as they were.
  if (!files::MakeDirectory(folder->substr(0, folder->size() - 1)))
    return;
  const std::string path = files::Resolve(*folder, kDeviceSettingsFileName);
  IniFile ini;
  if (!ini.Load(path))
    return;
  DeviceSettings& settings = settings_[device];
  settings.LogEnable = static_cast<uint8_t>(ini.GetInt("Record", "Enable", 0));
  settings.LogInterval = static_cast<uint16_t>(ini.GetInt("Record", "Interval", 60));
  uint16_t batteryDate = static_cast<uint16_t>(ini.GetInt("Setting", "BatteryDate", 0));
  if (batteryDate == 0) {
    const auto today = static_cast<int64_t>(std::floor(clock_.Now()));
    batteryDate = static_cast<uint16_t>(today + kBatteryLifeDays);
    ini.SetInt("Setting", "BatteryDate", batteryDate);
    ini.Save(path);
  }
  table_.records[device].BatteryDate = batteryDate;
}

int DeviceLists::FindDevice(std::string_view address) const {
  for (size_t device = 0; device < devices_.size(); ++device) {
    if (EqualIgnoringCase(devices_[device], address))
      return static_cast<int>(device);
  }
  return -1;
}

void DeviceLists::AddDevice(const std::string& address) {
  if (devices_.size() >= kMaxDevices)
    return;
  // The new name must land on the new device's line: pad a short name list
  // with addresses, and drop names that belong to no device.
  for (size_t device = names_.size(); device < devices_.size(); ++device) {
    names_.push_back(devices_[device]);
  }
  names_.resize(devices_.size());
  devices_.push_back(address);
  names_.push_back(address);
  const bool devicesSaved =
      files::WriteLines(files::Resolve(groupDirectory_, kDeviceListFileName), devices_);
  const bool namesSaved = files::WriteLines(files::Resolve(groupDirectory_, kNameListFileName), names_);
  if (!devicesSaved || !namesSaved) {
    faults_.Report(Fault::ListWrite, "cannot save the device lists in " + groupDirectory_ +
                                         " after learning " + address);
  } else {
    faults_.Clear(Fault::ListWrite);
  }
  LoadDeviceSettings();
}

const std::string& DeviceLists::Address(size_t device) const {
  return device < devices_.size() ? devices_[device] : kNoText;
}

const std::string& DeviceLists::Name(size_t device) const {
  if (device < names_.size())
    return names_[device];
  return Address(device);
}

std::optional<std::string> DeviceLists::DeviceFolder(size_t device) const {
  if (device >= devices_.size() || !IsDottedIPv4(devices_[device]))
    return std::nullopt;
  return files::Resolve(groupDirectory_, devices_[device]) + "/";
}

}  // namespace korval::kernel
