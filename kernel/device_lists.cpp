#include "kernel/device_lists.h"

#include <cstdint>
#include <string>

#include "common/formats/device_lists.h"
#include "common/platform/files.h"
#include "common/formats/ini_file.h"
#include "common/formats/settings_keys.h"
#include "kernel/udp_endpoint.h"

namespace korval::kernel {
namespace {

// Address and Name return references, so their empty answer must outlive the call.
const std::string kNoText;

}  // namespace

void DeviceLists::Take(ListedDevices lists) {
  if (lists.addresses.size() > kMaxDevices) {
    faults_.Report(Fault::ListOverflow, std::string(kDeviceListFileName) + " in " +
                                            groupDirectory_ + " has " +
                                            std::to_string(lists.addresses.size()) +
                                            " lines; only the first 64 are devices");
  } else {
    faults_.Clear(Fault::ListOverflow);
  }
  // The cut comes after the overflow test, which needs the full line count. Names then follow the
  // addresses: surplus ones are dropped, missing ones become empty.
  lists.addresses.resize(lists.DeviceCount());
  lists.names.resize(lists.addresses.size());
  lists_ = std::move(lists);
}

void DeviceLists::LoadAtStartup() {
  for (const char* file : {kDeviceListFileName, kNameListFileName}) {
    const std::string path = files::Resolve(groupDirectory_, file);
    if (!files::Exists(path))
      files::Touch(path);
  }
  std::string problem;
  std::optional<ListedDevices> lists =
      ReadListedDevices(groupDirectory_, MissingList::ReadsEmpty, &problem);
  // A failed read at start-up is reported and leaves empty lists, whereas Reload keeps the ones it
  // has.
  if (!lists)
    faults_.Report(Fault::Reload, problem);
  Take(lists.value_or(ListedDevices{}));
}

bool DeviceLists::Reload() {
  std::string problem;
  std::optional<ListedDevices> lists =
      ReadListedDevices(groupDirectory_, MissingList::Refused, &problem);
  if (!lists) {
    faults_.Report(Fault::Reload,
                   "cannot reload the device lists: " + problem + "; the lists stay as they were");
    return false;
  }
  faults_.Clear(Fault::Reload);
  Take(std::move(*lists));
  return true;
}

void DeviceLists::LoadDeviceSettings() {
  for (size_t device = 0; device < lists_.addresses.size(); ++device)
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
  settings.LogEnable = static_cast<uint8_t>(Get(ini, kLogEnableKey));
  settings.LogInterval = static_cast<uint16_t>(Get(ini, kLogIntervalKey));
  uint16_t batteryDate = static_cast<uint16_t>(Get(ini, kBatteryDateKey));
  // A stored 0 means no date yet: a clock at 45000.75 gives 45000 + 1095 = 46095, saved so that
  // later loads do not push it on.
  if (batteryDate == 0) {
    // The whole days, rounded down as std::floor would (without libm, which
    // KORVALcore does not link).
    const DateTime now = clock_.Now();
    // The cast cuts toward zero, so only a negative time with a fraction needs the step down: -1.5
    // becomes -1, then -2.
    auto today = static_cast<int64_t>(now);
    if (static_cast<DateTime>(today) > now)
      --today;
    batteryDate = static_cast<uint16_t>(today + kBatteryLifeDays);
    Set(ini, kBatteryDateKey, batteryDate);
    ini.Save(path);
  }
  table_.records[device].BatteryDate = batteryDate;
}

int DeviceLists::FindDevice(std::string_view address) const {
  const std::optional<size_t> device = FindListedAddress(lists_, address);
  return device ? static_cast<int>(*device) : -1;
}

void DeviceLists::AddDevice(const std::string& address) {
  if (lists_.addresses.size() >= kMaxDevices)
    return;
  // Appending gives the device the old count as its number, which DecodeReply has already used for
  // its record. It stays listed in memory even when the save fails.
  lists_.addresses.push_back(address);
  lists_.names.push_back(address);
  if (!WriteListedDevices(groupDirectory_, lists_)) {
    faults_.Report(Fault::ListWrite, "cannot save the device lists in " + groupDirectory_ +
                                         " after learning " + address);
  } else {
    faults_.Clear(Fault::ListWrite);
  }
  LoadDeviceSettings();
}

const std::string& DeviceLists::Address(size_t device) const {
  return device < lists_.addresses.size() ? lists_.addresses[device] : kNoText;
}

const std::string& DeviceLists::Name(size_t device) const {
  return device < lists_.names.size() ? lists_.names[device] : kNoText;
}

std::optional<std::string> DeviceLists::DeviceFolder(size_t device) const {
  if (device >= lists_.addresses.size() || !IsDottedIPv4(lists_.addresses[device]))
    return std::nullopt;
  return korval::DeviceFolder(groupDirectory_, lists_.addresses[device]);
}

}  // namespace korval::kernel
