// The service's side of "GroupList.txt" (read by common/formats/group_list.h): the
// clean-up of the service command 3 removes the directories of the groups 7001
// to 7128 that no line names, comparing whole lines as text.
#pragma once

#include "common/formats/data_root.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korval::service {

inline constexpr int kFirstCleanedGroup = 7001;
inline constexpr int kLastCleanedGroup = 7128;

// The lines of "GroupList.txt" in the data root; throws when it cannot be read.
std::vector<std::string> LoadGroupList(const std::string& dataRoot);

// Removes data root + P for each P of 7001..7128 that no line equals exactly.
// Each tree is removed without following a symbolic link out of it (a link is
// removed as a link). Returns the groups whose directory was removed.
std::vector<int> CleanUpGroups(const std::string& dataRoot, const std::vector<std::string>& lines);

// Removes path and, when it is a directory, everything below it; symbolic
// links are removed themselves, never followed. True when nothing is left.
bool RemoveTree(const std::string& path);

}  // namespace korval::service
