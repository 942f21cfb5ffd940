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

}  // namespace korval::ctl
