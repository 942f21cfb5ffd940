// What the kernels know, as the bridge serves it: every device of every group
// of "GroupList.txt", read from the group's "IPList.txt", "UPSNameList.txt"
// and "DisData.Dat" through the suite's shared readers, and the UPS name by
// which NUT clients ask for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/formats/data_root.h"
#include "common/model/device_freshness.h"
#include "common/model/device_state.h"
#include "common/formats/display_file.h"
#include "common/formats/trap_state.h"

namespace korval::bridge {

struct UpsDevice {
  std::string upsName;      // the name NUT clients use
  uint16_t group = 0;       // group port
  std::string address;      // the line of "IPList.txt"
  std::string displayName;  // its name by common/formats/device_lists.h (may be empty)
  // [Setting] "Maker" and "Model" of the device's "KORVAL.ini"; empty when unset.
  std::string maker;
  std::string model;
  size_t number = 0;  // device number: line of the device list
  // By the staleness rule of common/model/device_state.h, measured by this bridge.
  Freshness freshness = Freshness::NoData;
  // Values to serve: Fresh, or Restarting with last known values not older
  // than MaxAge. Without it the device's values are unknown (DATA-STALE).
  bool hasData = false;
  DeviceRecord record;        // what hasData serves; all zero without data
  // The kind that the fresh display file names, also while the values are
  // not served (a lost link), so that the device's kind reads alike everywhere.
  uint8_t kind = kKindUnidentified;
  // The fresh display file holds no reply of it: none since its kernel started.
  bool neverAnswered = false;
  bool displayFresh = false;  // the group's display file is fresh (DisplayFile::HasData)
};

// What was found of one listed group.
struct GroupInfo {
  uint16_t port = 0;
  bool listReadable = false;  // its "IPList.txt" could be read
  DisplayFile::State display = DisplayFile::State::Missing;
  std::optional<std::chrono::system_clock::time_point> displayModified;
  size_t devices = 0;               // devices it lists
  std::chrono::seconds maxAge{15};  // how long its data may stay unchanged
  // When the bridge saw the group's kernel begin anew.
  std::optional<std::chrono::system_clock::time_point> kernelStart;
};

// What a long-running reader remembers of each group between reads.
struct DeviceWatches {
  std::map<uint16_t, GroupWatch> groups;
  std::chrono::seconds maxAge{0};  // 0: the default of each group's size
};

struct DeviceView {
  std::vector<UpsDevice> devices;    // in the order of "GroupList.txt", then device number
  size_t groups = 0;                 // groups listed
  std::vector<GroupInfo> groupInfo;  // one per listed group, in the order of "GroupList.txt"
  size_t unreadableFiles = 0;        // list or display files that could not be read
  std::optional<TrapState> traps;    // "TrapState.json" of the trap receiver, when there is one
  const UpsDevice* Find(std::string_view upsName) const;
};

// A name that NUT clients take as it is (upsc NAME@HOST:PORT): 1 to 64
// letters, digits, "_", "-" and ".", beginning with a letter or digit.
bool IsNutName(std::string_view name);

// NUT names and variable names compare without regard to case, as upsd's do.
bool SameNutName(std::string_view a, std::string_view b);

// Gives each device its UPS name, in order: its display name where that is a
// NUT name not taken yet (without regard to case), else group port + "-" +
// address (the device number in place of a line that is no address), and when
// even that is taken, + "-" + device number. A device keeps its name as long
// as no device before it changes.
void AssignUpsNames(std::vector<UpsDevice>& devices);

// Reads every group under the data root (ending with "/"). now decides
// whether a display file is stale (its kernel stopped); monotonic and the
// watches decide whether a device's data are.
DeviceView ReadDevices(const std::string& dataRoot, std::chrono::system_clock::time_point now,
                       SteadyTime monotonic, DeviceWatches& watches);
// One reading alone, as a reader that does not stay: nothing is stale yet.
DeviceView ReadDevices(const std::string& dataRoot, std::chrono::system_clock::time_point now);

// The device kind as the metrics' label and the JSON API name it.
const char* KindName(uint8_t kind);

}  // namespace korval::bridge
