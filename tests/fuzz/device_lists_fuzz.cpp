// The group's list files and the per-device "KORVAL.ini" on real files.
// Input parts (separated by 1E; a missing part is a missing file):
//   0 "IPList.txt", 1 "UPSNameList.txt", 2 "KORVAL.ini" of the first listed
//   device (when that line is an address), 3 an address that answers unlisted.
//
// Beyond crashes: the lists hold at most 64 devices and every line finds
// itself; a device folder exists exactly for address lines; the battery date
// written back to "KORVAL.ini" reads back the same; what learning writes reads
// back as the same lists; and nothing but the lists and the device folders
// with their "KORVAL.ini" ever appears, so no line reaches outside the group.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/clock.h"
#include "common/formats/data_root.h"
#include "common/platform/files.h"
#include "common/base/ipv4.h"
#include "kernel/device_lists.h"
#include "kernel/settings.h"
#include "tests/fuzz/fuzz_support.h"

namespace korval::kernel {
namespace {

namespace fs = std::filesystem;

const fuzz::Scratch& TheScratch() {
  static const fuzz::Scratch scratch;
  return scratch;
}

void CheckLists(const DeviceLists& lists, const std::string& group) {
  const size_t count = lists.DeviceCount();
  KORVAL_FUZZ_REQUIRE(count <= kMaxDevices);
  KORVAL_FUZZ_REQUIRE(lists.Names().size() <= kMaxDevices);
  for (size_t i = 0; i < count; ++i) {
    const int found = lists.FindDevice(lists.Address(i));
    KORVAL_FUZZ_REQUIRE(found >= 0 && static_cast<size_t>(found) <= i);
    // A name list shorter than the device list names a device by its address.
    const std::string& name = i < lists.Names().size() ? lists.Names()[i] : lists.Address(i);
    KORVAL_FUZZ_REQUIRE(lists.Name(i) == name);
    const auto folder = lists.DeviceFolder(i);
    KORVAL_FUZZ_REQUIRE(folder.has_value() == IsDottedIPv4(lists.Address(i)));
    KORVAL_FUZZ_REQUIRE(!folder || *folder == group + lists.Address(i) + "/");
  }
  KORVAL_FUZZ_REQUIRE(lists.Address(count).empty());
  KORVAL_FUZZ_REQUIRE(!lists.DeviceFolder(count));
}

struct Loaded {
  std::vector<uint16_t> batteryDates;
  std::vector<DeviceSettings> settings;
};

Loaded LoadedSettings(const DeviceLists& lists, const DeviceTable& table) {
  Loaded loaded;
  for (size_t i = 0; i < lists.DeviceCount(); ++i) {
    loaded.batteryDates.push_back(table.records[i].BatteryDate);
    loaded.settings.push_back(lists.Settings(i));
  }
  return loaded;
}

bool SameSettings(const Loaded& a, const Loaded& b) {
  if (a.batteryDates != b.batteryDates || a.settings.size() != b.settings.size())
    return false;
  for (size_t i = 0; i < a.settings.size(); ++i) {
    if (a.settings[i].LogEnable != b.settings[i].LogEnable ||
        a.settings[i].LogInterval != b.settings[i].LogInterval)
      return false;
  }
  return true;
}

// Only the two lists and folders named by an address, each holding at most
// its "KORVAL.ini", may exist below the run folder.
void CheckNothingElseWritten(const std::string& run) {
  for (const fs::directory_entry& top : fs::directory_iterator(run)) {
    KORVAL_FUZZ_REQUIRE(top.path().filename() == "7001" && top.is_directory());
    for (const fs::directory_entry& entry : fs::directory_iterator(top.path())) {
      const std::string name = entry.path().filename().string();
      if (entry.is_symlink() || !entry.is_directory()) {
        KORVAL_FUZZ_REQUIRE(name == kDeviceListFileName || name == kNameListFileName);
        continue;
      }
      KORVAL_FUZZ_REQUIRE(IsDottedIPv4(name));
      for (const fs::directory_entry& inner : fs::directory_iterator(entry.path())) {
        KORVAL_FUZZ_REQUIRE(inner.path().filename() == kDeviceSettingsFileName);
        KORVAL_FUZZ_REQUIRE(inner.is_regular_file());
      }
    }
  }
}

}  // namespace
}  // namespace korval::kernel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korval;
  using namespace korval::kernel;
  const std::vector<std::string_view> parts = fuzz::SplitParts({data, size}, 4);
  const std::string run = TheScratch().Fresh();
  const std::string group = run + "7001/";
  fs::create_directory(group);

  const auto deviceList = fuzz::Part(parts, 0);
  const auto nameList = fuzz::Part(parts, 1);
  const auto ini = fuzz::Part(parts, 2);
  const auto answering = fuzz::Part(parts, 3);
  if (deviceList)
    fuzz::PutBytes(group + kDeviceListFileName, *deviceList);
  if (nameList)
    fuzz::PutBytes(group + kNameListFileName, *nameList);
  if (deviceList && ini) {
    const std::vector<std::string> lines = files::SplitLines(*deviceList);
    if (!lines.empty() && IsDottedIPv4(lines.front())) {
      fs::create_directory(group + lines.front());
      fuzz::PutBytes(group + lines.front() + "/" + kDeviceSettingsFileName, *ini);
    }
  }

  ManualClock clock;
  DeviceTable table{};
  FaultReports faults([](std::string_view) {});
  DeviceLists lists(clock, table, faults);
  lists.SetGroupDirectory(group);
  lists.LoadAtStartup();
  lists.LoadDeviceSettings();
  CheckLists(lists, group);
  for (size_t i = 0; i < lists.DeviceCount(); ++i) {
    // Every address line gets a folder and a battery date written back.
    KORVAL_FUZZ_REQUIRE(!lists.DeviceFolder(i) || table.records[i].BatteryDate != 0);
  }
  const Loaded first = LoadedSettings(lists, table);
  lists.LoadDeviceSettings();
  KORVAL_FUZZ_REQUIRE(SameSettings(first, LoadedSettings(lists, table)));

  if (answering) {
    // The decoder learns only senders, which are always addresses.
    const std::string address = IsDottedIPv4(*answering) ? std::string(*answering) : "10.9.9.9";
    const size_t count = lists.DeviceCount();
    if (lists.FindDevice(address) == -1) {
      lists.AddDevice(address);
      if (count < kMaxDevices) {
        KORVAL_FUZZ_REQUIRE(lists.DeviceCount() == count + 1);
        KORVAL_FUZZ_REQUIRE(lists.Address(count) == address);
        KORVAL_FUZZ_REQUIRE(lists.Name(count) == address);
        KORVAL_FUZZ_REQUIRE(lists.Names().size() == lists.DeviceCount());
      } else {
        KORVAL_FUZZ_REQUIRE(lists.DeviceCount() == count);
      }
      CheckLists(lists, group);
    }
  }

  // What is in memory is what the files say.
  const std::vector<std::string> devices = lists.Devices();
  const std::vector<std::string> names = lists.Names();
  KORVAL_FUZZ_REQUIRE(lists.Reload());
  KORVAL_FUZZ_REQUIRE(lists.Devices() == devices);
  KORVAL_FUZZ_REQUIRE(lists.Names() == names);

  CheckNothingElseWritten(run);
  return 0;
}
