// "TrapPoll.Dat" of a group folder: the hand-over from the trap receiver
// (KORVALtrap) to the group's kernel. A trap from a listed device only asks
// the kernel for a poll of that device out of turn; it never carries state.
//
// The file holds one counter per device that has sent traps, by address. The
// receiver is its only writer: it raises a device's counter for each trap it
// takes and writes the file whole (a temporary file renamed over it), so a
// reader never sees half of one and no request can be lost to a race between
// two writers. The kernel reads it every tick, remembers the last counter of
// each address and asks for a poll wherever a counter has changed.
//
// Bytes (all of them written one by one, no padding):
//   0..3    "KTP1"
//   4 + 8k  entry k, k = 0 .. at most 63:
//           +0..+3  the device's IPv4 address, first number first
//           +4..+7  its request counter, unsigned 32-bit, least significant byte first
// A file of any other size, or without the mark, holds no requests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/formats/data_root.h"

namespace korval {

inline constexpr std::array<uint8_t, 4> kTrapPollMark{'K', 'T', 'P', '1'};
inline constexpr size_t kTrapPollEntrySize = 8;
inline constexpr size_t kTrapPollMaxEntries = 64;

struct TrapPollEntry {
  std::array<uint8_t, 4> address{};
  uint32_t counter = 0;
  bool operator==(const TrapPollEntry&) const = default;
};

// At most kTrapPollMaxEntries entries are written; the rest are left out.
std::vector<uint8_t> EncodeTrapPollFile(std::span<const TrapPollEntry> entries);
// nullopt for bytes that are not such a file.
std::optional<std::vector<TrapPollEntry>> DecodeTrapPollFile(std::span<const uint8_t> bytes);

// The file of a group folder (ending with "/"); nullopt when it is missing or
// not such a file.
std::optional<std::vector<TrapPollEntry>> ReadTrapPollFile(const std::string& groupFolder);
// Replaces the file whole; error tells why it failed.
bool WriteTrapPollFile(const std::string& groupFolder, std::span<const TrapPollEntry> entries,
                       std::string* error = nullptr);

}  // namespace korval
