#include "bridge/devices.h"

#include <algorithm>
#include <set>

#include "common/device_lists.h"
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
    // A NUT name of its own for a device without a usable name: its address
    // in its group, or its device number where the line is no address.
    std::string name = device.displayName;
    if (!IsNutName(name) || taken.count(name) != 0)
      name = std::to_string(device.group) + "-" +
             (IsDottedIPv4(device.address) ? device.address : std::to_string(device.number));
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
  const std::string folder = GroupFolder(dataRoot, group);
  GroupInfo& info = view.groupInfo.emplace_back();
  info.port = group;
  const auto lists = ReadListedDevices(folder);
  if (!lists) {
    ++view.unreadableFiles;
    return;
  }
  info.listReadable = true;
  const DisplayFile display = ReadDisplayFile(folder, now);
  if (display.state == DisplayFile::State::Missing)
    ++view.unreadableFiles;
  info.display = display.state;
  info.displayModified = display.modified;
  for (size_t i = 0; i < lists->DeviceCount(); ++i) {
    // A line that is no address is a device the kernel never hears: it keeps
    // its number and shows no data.
    UpsDevice device;
    device.group = group;
    device.address = lists->addresses[i];
    device.number = i;
    device.displayName = lists->names[i];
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
  const std::string groupList = files::Resolve(dataRoot, kGroupListFileName);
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
