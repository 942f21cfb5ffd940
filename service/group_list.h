// "GroupList.txt": one group port per line. A line that does not read as a
// whole decimal number stands for 7000; 0 or less starts nothing. The clean-up
// of the service command 3 removes the directories of the groups 7001 to 7128
// that no line names, comparing whole lines as text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korval::service {

inline constexpr const char* kGroupListFile = "GroupList.txt";
inline constexpr const char* kGroupNameFile = "GroupName.txt";
inline constexpr int64_t kDefaultGroupPort = 7000;
inline constexpr int kFirstCleanedGroup = 7001;
inline constexpr int kLastCleanedGroup = 7128;

// The group port a line stands for: blanks ahead of an optional sign and the
// digits are allowed, nothing after them.
int64_t GroupPortOfLine(const std::string& line);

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
