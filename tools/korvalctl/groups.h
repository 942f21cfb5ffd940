// "GroupList.txt" of the data root: one group port per line, which the service
// host reads to start one kernel per group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korval::ctl {

// The group port that the service reads from a line: a whole decimal number;
// any other line (an empty one too) stands for 7000, and 0 or less is skipped
// (nullopt). Numbers above 65535 are no port and give nullopt as well.
std::optional<uint16_t> GroupPortOfLine(const std::string& line);

// The ports of the list in order, each once.
std::vector<uint16_t> ListedGroups(const std::vector<std::string>& lines);

struct Context;
// The groups a subcommand works on: onlyGroup alone when given, else every
// group of "GroupList.txt" (none when there is no list). nullopt, with the
// error reported, when the list cannot be read.
std::optional<std::vector<uint16_t>> GroupsToWorkOn(const Context& ctx,
                                                    std::optional<uint16_t> onlyGroup);

}  // namespace korval::ctl
