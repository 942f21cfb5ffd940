#include "korvalctl/device_lists.h"

#include "common/data_root.h"
#include "common/files.h"
#include "korvalctl/validate.h"

namespace korval::ctl {
namespace {


std::optional<std::vector<std::string>> ReadListFile(const std::string& path) {
  if (!files::Exists(path))
    return std::vector<std::string>{};
  return files::ReadLines(path);
}

}  // namespace

std::optional<DeviceLists> LoadDeviceLists(const std::string& groupFolder) {
  auto addresses = ReadListFile(files::Resolve(groupFolder, kDeviceListFileName));
  auto names = ReadListFile(files::Resolve(groupFolder, kNameListFileName));
  if (!addresses || !names)
    return std::nullopt;
  DeviceLists lists{std::move(*addresses), std::move(*names)};
  if (lists.names.size() > lists.addresses.size())
    lists.names.resize(lists.addresses.size());
  for (size_t i = lists.names.size(); i < lists.addresses.size(); ++i) {
    lists.names.push_back(lists.addresses[i]);
  }
  return lists;
}

bool SaveDeviceLists(const std::string& groupFolder, const DeviceLists& lists) {
  return files::WriteLines(files::Resolve(groupFolder, kDeviceListFileName), lists.addresses) &&
         files::WriteLines(files::Resolve(groupFolder, kNameListFileName), lists.names);
}

std::optional<size_t> FindListedDevice(const DeviceLists& lists, const std::string& device) {
  if (device.find('.') == std::string::npos) {
    const auto index = ParseNumber(device, 1000000);
    if (index && *index < lists.addresses.size())
      return *index;
    return std::nullopt;
  }
  for (size_t i = 0; i < lists.addresses.size(); ++i) {
    if (lists.addresses[i] == device)
      return i;
  }
  return std::nullopt;
}

}  // namespace korval::ctl
