// "GroupList.txt" of the data root: one group per line, the decimal group
// port, which is the kernel's UDP port and the name of its group folder. The
// service starts one kernel per line; korvalctl, the tray manager, the display
// program and the bridge read the groups' files by the same lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/formats/data_root.h"

namespace korval {

// The group a line names when no number can be read from it.
inline constexpr uint16_t kDefaultGroupPort = 7000;

// The group port a line stands for: blanks and tabs, an optional sign and the
// decimal digits, nothing after them. A line that does not read as such a
// number (an empty one too) stands for 7000. A number outside 1 to 65535 is
// no group: nullopt, and no program serves or starts anything for it.
std::optional<uint16_t> GroupPortOfLine(const std::string& line);

// The ports of the list in order, each once.
std::vector<uint16_t> ListedGroups(const std::vector<std::string>& lines);

// The lines of "GroupList.txt" in the data root; nullopt when it cannot be
// read.
std::optional<std::vector<std::string>> ReadGroupList(const std::string& dataRoot);

}  // namespace korval
