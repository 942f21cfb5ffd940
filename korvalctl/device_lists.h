// The device an operator names on the command line, in the group's device
// lists (common/formats/device_lists.h).
#pragma once

#include <optional>
#include <string>

#include "common/formats/device_lists.h"

namespace korval::ctl {

// A line index ("3") or an address ("192.168.1.20", the first line that
// matches it as the kernel matches a sender). nullopt when there is none.
std::optional<size_t> FindListedDevice(const ListedDevices& lists, const std::string& device);

}  // namespace korval::ctl
