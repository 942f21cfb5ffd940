// The two device lists of a group folder, "IPList.txt" and "UPSNameList.txt",
// as the kernel reads them, for every program that reads or edits them:
// - line i of the device list is device number i, whatever it holds: a blank
//   or malformed line is a device that is never heard (its link stays lost)
//   and keeps its number, so the lines after it keep theirs;
// - only the first kMaxDevices lines are devices;
// - line i of the name list is the device's name, an empty line an empty
//   name; where the name list is shorter, the device's address is its name
//   (what the kernel writes for a device it learns); names beyond the device
//   list belong to no device.
// The writer keeps both files the same length.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/formats/data_root.h"
#include "common/formats/display_file.h"

namespace korval {

struct ListedDevices {
  std::vector<std::string> addresses;  // every line of the device list
  std::vector<std::string> names;      // the same length as addresses

  // The devices that the kernel serves: the first kMaxDevices lines.
  size_t DeviceCount() const {
    return addresses.size() < kMaxDevices ? addresses.size() : kMaxDevices;
  }
};

enum class MissingList { ReadsEmpty, Refused };

// Reads both lists of the group folder (ending with "/"). nullopt when a file
// exists but cannot be read, or is missing and missing is Refused; problem,
// when given, then says which and why.
std::optional<ListedDevices> ReadListedDevices(const std::string& groupFolder,
                                               MissingList missing = MissingList::ReadsEmpty,
                                               std::string* problem = nullptr);

// Writes the device list and then the name list whole (CR LF), the name list
// padded with the addresses or cut to the device list's length.
bool WriteListedDevices(const std::string& groupFolder, const ListedDevices& lists);

// The number of the first device line equal to the address without regard to
// letter case, as the kernel matches a sender; nullopt when there is none.
std::optional<size_t> FindListedAddress(const ListedDevices& lists, std::string_view address);

}  // namespace korval
