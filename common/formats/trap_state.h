// "TrapState.json" of the data root: what the trap receiver (KORVALtrap) has
// taken, per group, written whole (a temporary file renamed over it) every
// 10 s; korvalctl status and the bridge show it. Counts run from the
// receiver's start.
//
//   {"updated": <the receiver's clock, days since 1899-12-30>,
//    "groups": [{"group": 7001, "received": 3, "dropped": 0, "polls": 2}, ...],
//    "unlisted": 5}
//
// received: traps and Informs taken from a listed device of the group;
// dropped: datagrams from a listed device that were not taken (another
// community, not a notification); polls: out-of-turn polls asked of the
// group's kernel; unlisted: datagrams from senders listed in no group, all dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/formats/data_root.h"

namespace korval {

struct TrapGroupCounts {
  uint16_t group = 0;
  uint64_t received = 0;
  uint64_t dropped = 0;
  uint64_t polls = 0;
  bool operator==(const TrapGroupCounts&) const = default;
};

struct TrapState {
  double updated = 0;
  std::vector<TrapGroupCounts> groups;  // by group port, ascending
  uint64_t unlisted = 0;
};

std::string EncodeTrapState(const TrapState& state);
// nullopt when the text is not such a state; missing counts read as 0.
std::optional<TrapState> DecodeTrapState(const std::string& text);

// nullopt when the file is missing or unreadable.
std::optional<TrapState> ReadTrapState(const std::string& dataRoot);
bool WriteTrapState(const std::string& dataRoot, const TrapState& state,
                    std::string* error = nullptr);

}  // namespace korval
