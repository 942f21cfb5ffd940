// "GroupList.txt" of the data root: one group per line, the decimal group
// port, which is the kernel's UDP port and the name of its group directory.
// The service starts one kernel per line; korvalctl, the tray manager, the
// display program and the bridge read the groups' files by the same lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korval {

inline constexpr const char* kGroupListFileName = "GroupList.txt";

// The group port a line stands for, as the service reads it: a whole decimal
// number; any other line (an empty one too) stands for 7000; nothing for 0,
// less, or more than 65535.
std::optional<uint16_t> GroupPortOfLine(const std::string& line);

// The ports of the list in order, each once.
std::vector<uint16_t> ListedGroups(const std::vector<std::string>& lines);

}  // namespace korval
