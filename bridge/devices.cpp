#include "bridge/devices.h"

#include <algorithm>
#include <set>

#include "common/files.h"
#include "common/group_list.h"
#include "common/ipv4.h"

namespace korval::bridge {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsLetterOrDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

const UpsDevice* DeviceView::Find(std::string_view upsName) const {
  for (const UpsDevice& device : devices) {
    if (device.upsName == upsName)
      return &device;
  }
  return nullptr;
}

bool IsNutName(std::string_view name) {
  if (name.empty() || name.size() > 64 || !IsLetterOrDigit(name.front()))
    return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return IsLetterOrDigit(c) || c == '_' || c == '-' || c == '.'; });
}

void AssignUpsNames(std::vector<UpsDevice>& devices) {
  std::set<std::string> taken;
  for (UpsDevice& device : devices) {
    std::string name = device.displayName;
    if (!IsNutName(name) || taken.count(name) != 0)
      name = std::to_string(device.group) + "-" + device.address;
    if (taken.count(name) != 0) {
      name += '-';
      name += std::to_string(device.number);
    }
    taken.insert(name);
    device.upsName = std::move(name);
  }
}

namespace {

void ReadGroup(const std::string& dataRoot, uint16_t group,
               std::chrono::system_clock::time_point now, DeviceView& view) {
  const std::string folder = dataRoot + std::to_string(group) + "/";
  GroupInfo& info = view.groupInfo.emplace_back();
  info.port = group;
  const auto addresses = files::ReadLines(files::Resolve(folder, kDeviceListFile));
  if (!addresses) {
    ++view.unreadableFiles;
    return;
  }
  info.listReadable = true;
  const auto names = files::ReadLines(files::Resolve(folder, kNameListFile));
  if (!names)
    ++view.unreadableFiles;
  const DisplayFile display = ReadDisplayFile(folder, now);
  if (display.state == DisplayFile::State::Missing)
    ++view.unreadableFiles;
  info.display = display.state;
  info.displayModified = display.modified;
  const size_t count = std::min(addresses->size(), kMaxDevices);
  for (size_t i = 0; i < count; ++i) {
    // A line in another form is never heard by the kernel: it is no device.
    if (!IsDottedIPv4((*addresses)[i]))
      continue;
    UpsDevice device;
    device.group = group;
    device.address = (*addresses)[i];
    device.number = i;
    device.displayName =
        names && i < names->size() && !(*names)[i].empty() ? (*names)[i] : device.address;
    device.record = display.records[i];
    device.displayFresh = display.HasData();
    device.hasData =
        display.HasData() && device.record.LastReply != 0.0 && device.record.LinkLost == 0;
    view.devices.push_back(std::move(device));
  }
}

}  // namespace

DeviceView ReadDevices(const std::string& dataRoot, std::chrono::system_clock::time_point now) {
  DeviceView view;
  const std::string groupList = files::Resolve(dataRoot, kGroupListFile);
  const auto lines = files::ReadLines(groupList);
  if (!lines) {
    if (files::Exists(groupList))
      ++view.unreadableFiles;
    return view;
  }
  const std::vector<uint16_t> groups = ListedGroups(*lines);
  view.groups = groups.size();
  for (uint16_t group : groups)
    ReadGroup(dataRoot, group, now, view);
  AssignUpsNames(view.devices);
  return view;
}

}  // namespace korval::bridge
