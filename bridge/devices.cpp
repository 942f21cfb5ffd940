/*
 * Builds one DeviceView per call from the files under the data root. The group list gives the
 * groups, ReadGroup appends the devices of each in list order, and AssignUpsNames runs last,
 * because a name is compared with those of all groups. The watches belong to the caller, who
 * passes the same ones again to have data judged over time; they are updated and pruned on the
 * way. A list that cannot be read is counted and the rest of the view is still filled.
 */
#include "bridge/devices.h"

#include <algorithm>
#include <set>

#include "common/formats/device_lists.h"
#include "common/platform/files.h"
#include "common/formats/group_list.h"
#include "common/formats/ini_file.h"
#include "common/base/ipv4.h"
#include "common/formats/settings_keys.h"

namespace korval::bridge {
namespace {

// Plain ranges rather than isdigit: the locale has no say, and a negative char is simply no digit.
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsLetterOrDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), LowerAscii);
  return out;
}

}  // namespace

bool SameNutName(std::string_view a, std::string_view b) {
  // The sizes go first, since std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

const UpsDevice* DeviceView::Find(std::string_view upsName) const {
  for (const UpsDevice& device : devices) {
    if (SameNutName(device.upsName, upsName))
      return &device;
  }
  return nullptr;
}

bool IsNutName(std::string_view name) {
  // The empty test must stand before front(), which is undefined on an empty view.
  if (name.empty() || name.size() > 64 || !IsLetterOrDigit(name.front()))
    return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return IsLetterOrDigit(c) || c == '_' || c == '-' || c == '.'; });
}

void AssignUpsNames(std::vector<UpsDevice>& devices) {
  std::set<std::string> taken;  // in lower case
  for (UpsDevice& device : devices) {
    // A NUT name of its own for a device without a usable name: its address
    // in its group, or its device number where the line is no address.
    std::string name = device.displayName;
    if (!IsNutName(name) || taken.count(LowerCase(name)) != 0)
      name = std::to_string(device.group) + "-" +
             (IsDottedIPv4(device.address) ? device.address : std::to_string(device.number));
    if (taken.count(LowerCase(name)) != 0) {
      name += '-';
      name += std::to_string(device.number);
    }
    // Recorded before the move below, which leaves name without a dependable value.
    taken.insert(LowerCase(name));
    device.upsName = std::move(name);
  }
}

namespace {

void ReadGroup(const std::string& dataRoot, uint16_t group,
               std::chrono::system_clock::time_point now, SteadyTime monotonic,
               DeviceWatches& watches, DeviceView& view) {
  const std::string folder = GroupFolder(dataRoot, group);
  // The reference stays valid because nothing else is appended to groupInfo during this call.
  GroupInfo& info = view.groupInfo.emplace_back();
  info.port = group;
  const auto lists = ReadListedDevices(folder);
  if (!lists) {
    ++view.unreadableFiles;
    // The entry stays in groupInfo with its defaults, and the group's watch is left as it was for
    // the next reading.
    return;
  }
  info.listReadable = true;
  const DisplayFile display = ReadDisplayFile(folder, now);
  if (display.state == DisplayFile::State::Missing)
    ++view.unreadableFiles;
  info.display = display.state;
  info.displayModified = display.modified;
  const size_t count = lists->DeviceCount();
  GroupWatch& watch = watches.groups[group];
  // The new reading goes in before the watch is asked for kernel start, freshness and records, so
  // that the answers below can rest on it.
  watch.Observe(display, count, monotonic, now);
  info.kernelStart = watch.KernelStartSeen();
  // The kernel visits every line of its list in turn, an address or not.
  info.devices = count;
  // A maxAge set by the caller holds for every group; with 0 the limit follows from the number of
  // devices, so info.devices must be set by now.
  info.maxAge = watches.maxAge.count() > 0 ? watches.maxAge : DefaultMaxAge(info.devices);
  for (size_t i = 0; i < count; ++i) {
    // A line that is no address is a device the kernel never hears: it keeps
    // its number and shows no data.
    UpsDevice device;
    device.group = group;
    device.address = lists->addresses[i];
    device.number = i;
    device.displayName = lists->names[i];
    // Only a dotted address names a folder, never a path of its own.
    if (IsDottedIPv4(device.address)) {
      IniFile settings;
      if (settings.Load(files::Resolve(folder, device.address + "/" + kDeviceSettingsFileName))) {
        device.maker = Get(settings, kMakerKey);
        device.model = Get(settings, kModelKey);
      }
    }
    device.displayFresh = display.HasData();
    device.freshness = watch.Of(i, monotonic, info.maxAge);
    const DeviceRecord* record = watch.Record(i);
    // Restarting alone is not enough: the last known values must also be within maxAge. A missing
    // record rules out data whatever the freshness says.
    device.hasData = record != nullptr && (device.freshness == Freshness::Fresh ||
                                           (device.freshness == Freshness::Restarting &&
                                            !watch.KnownValuesStale(i, monotonic, info.maxAge)));
    if (device.hasData)
      device.record = *record;
    if (device.displayFresh && record != nullptr)
      device.kind = record->DeviceKind;
    // displayFresh is tested first, so records is indexed only when the display file has data.
    device.neverAnswered = device.displayFresh && display.records[i].LastReply == 0.0;
    view.devices.push_back(std::move(device));
  }
}

}  // namespace

DeviceView ReadDevices(const std::string& dataRoot, std::chrono::system_clock::time_point now) {
  // The watches start empty and end with this call, so there is no earlier reading to compare
  // with.
  DeviceWatches once;
  return ReadDevices(dataRoot, now, SteadyTime{}, once);
}

DeviceView ReadDevices(const std::string& dataRoot, std::chrono::system_clock::time_point now,
                       SteadyTime monotonic, DeviceWatches& watches) {
  DeviceView view;
  view.traps = ReadTrapState(dataRoot);
  const std::string groupList = files::Resolve(dataRoot, kGroupListFileName);
  const auto lines = files::ReadLines(groupList);
  if (!lines) {
    // A group list that does not exist is not counted, only one that exists and cannot be read.
    // Returning here also skips the pruning below, so a failed read does not make the watches
    // forget their groups.
    if (files::Exists(groupList))
      ++view.unreadableFiles;
    return view;
  }
  const std::vector<uint16_t> groups = ListedGroups(*lines);
  view.groups = groups.size();
  for (uint16_t group : groups)
    ReadGroup(dataRoot, group, now, monotonic, watches, view);
  // A group no longer listed is forgotten.
  std::erase_if(watches.groups, [&](const auto& entry) {
    return std::find(groups.begin(), groups.end(), entry.first) == groups.end();
  });
  AssignUpsNames(view.devices);
  return view;
}

// Returns string literals, which the caller may keep and must not free; a value without a case of
// its own reads as "unidentified".
const char* KindName(uint8_t kind) {
  switch (kind) {
    case kKindAgent:
      return "agent";
    case kKindVantrox:
      return "vantrox";
    case kKindSAgent:
      return "sagent";
    default:
      return "unidentified";
  }
}

}  // namespace korval::bridge
