// "GroupList.txt" of the data root: one group port per line, which the service
// host reads to start one kernel per group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/formats/group_list.h"

namespace korval::ctl {

struct Context;
// The groups a subcommand works on: onlyGroup alone when given, else every
// group of "GroupList.txt" (none when there is no list). nullopt, with the
// error reported, when the list cannot be read.
std::optional<std::vector<uint16_t>> GroupsToWorkOn(const Context& ctx,
                                                    std::optional<uint16_t> onlyGroup);

// After a change of "GroupList.txt" or of a group's device lists, which the
// service's kernels take only when started: with restart, posts service
// command 2 (restart the kernels); without, says that what (what happens)
// waits for "korvalctl service restart-kernels".
int AfterListChange(const Context& ctx, bool restart, const std::string& what);

}  // namespace korval::ctl
