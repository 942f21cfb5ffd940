// The two device lists of a group, "IPList.txt" and "UPSNameList.txt", edited
// together. The kernel indexes both by line number, so every edit leaves them
// the same length; a short name list is padded with the addresses, which is
// what the kernel itself uses as the name of a device it learns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "korvalctl/context.h"

namespace korval::ctl {

inline constexpr size_t kMaxListedDevices = 64;

struct DeviceLists {
  std::vector<std::string> addresses;
  std::vector<std::string> names;  // after Load: the same length as addresses

  std::string NameOf(size_t index) const {
    return index < names.size() ? names[index] : addresses[index];
  }
};

// Reads both lists of the group folder. A missing file reads as empty; a file
// that exists but cannot be read gives nullopt. The name list is padded with
// the addresses or cut to the length of the device list.
std::optional<DeviceLists> LoadDeviceLists(const std::string& groupFolder);

// Writes "IPList.txt" and then "UPSNameList.txt" whole (CR LF).
bool SaveDeviceLists(const std::string& groupFolder, const DeviceLists& lists);

// The device that the operator named: a line index ("3") or an address
// ("192.168.1.20", the first line equal to it). nullopt when there is none.
std::optional<size_t> FindListedDevice(const DeviceLists& lists, const std::string& device);

}  // namespace korval::ctl
