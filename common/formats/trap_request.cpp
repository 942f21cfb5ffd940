/*
 * Turns a list of addresses and counters into a marked block of fixed-size entries and back, and
 * moves that block to and from a group folder. Reading resolves, loads and decodes, and gives
 * nullopt when one of these steps fails; writing encodes and replaces the file in one call.
 * Encoder and decoder must keep the same byte order.
 */
#include "common/formats/trap_request.h"

#include <algorithm>

#include "common/platform/files.h"

namespace korval {

std::vector<uint8_t> EncodeTrapPollFile(std::span<const TrapPollEntry> entries) {
  const size_t count = std::min(entries.size(), kTrapPollMaxEntries);
  std::vector<uint8_t> bytes(kTrapPollMark.begin(), kTrapPollMark.end());
  bytes.reserve(kTrapPollMark.size() + count * kTrapPollEntrySize);
  for (size_t k = 0; k < count; ++k) {
    const TrapPollEntry& entry = entries[k];
    bytes.insert(bytes.end(), entry.address.begin(), entry.address.end());
    // Shifts fix the byte order whatever the machine's own: 258 is written as 02 01 00 00.
    bytes.push_back(static_cast<uint8_t>(entry.counter));
    bytes.push_back(static_cast<uint8_t>(entry.counter >> 8));
    bytes.push_back(static_cast<uint8_t>(entry.counter >> 16));
    bytes.push_back(static_cast<uint8_t>(entry.counter >> 24));
  }
  return bytes;
}

std::optional<std::vector<TrapPollEntry>> DecodeTrapPollFile(std::span<const uint8_t> bytes) {
  const size_t head = kTrapPollMark.size();
  // The size test comes first, since it keeps the subtraction from wrapping and std::equal from
  // reading past the end. Four bytes give an empty list, 20 give two entries, and 516 is the most.
  if (bytes.size() < head || (bytes.size() - head) % kTrapPollEntrySize != 0 ||
      (bytes.size() - head) / kTrapPollEntrySize > kTrapPollMaxEntries ||
      !std::equal(kTrapPollMark.begin(), kTrapPollMark.end(), bytes.begin())) {
    return std::nullopt;
  }
  std::vector<TrapPollEntry> entries;
  for (size_t at = head; at < bytes.size(); at += kTrapPollEntrySize) {
    TrapPollEntry entry;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 4, entry.address.begin());
    // Widened before the shift, since a byte promotes to signed int and 0x80 << 24 does not fit
    // one.
    entry.counter = static_cast<uint32_t>(bytes[at + 4]) |
                    static_cast<uint32_t>(bytes[at + 5]) << 8 |
                    static_cast<uint32_t>(bytes[at + 6]) << 16 |
                    static_cast<uint32_t>(bytes[at + 7]) << 24;
    entries.push_back(entry);
  }
  return entries;
}

std::optional<std::vector<TrapPollEntry>> ReadTrapPollFile(const std::string& groupFolder) {
  // Usually there is none: an unchanged group folder says so without an open.
  const std::optional<std::string> path = files::ResolveExisting(groupFolder, kTrapPollFileName);
  if (!path)
    return std::nullopt;
  const std::optional<std::string> text = files::ReadFile(*path);
  if (!text)
    return std::nullopt;
  return DecodeTrapPollFile(
      std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
}

bool WriteTrapPollFile(const std::string& groupFolder, std::span<const TrapPollEntry> entries,
                       std::string* error) {
  const std::vector<uint8_t> bytes = EncodeTrapPollFile(entries);
  return files::ReplaceWhole(files::Resolve(groupFolder, kTrapPollFileName), bytes, error);
}

}  // namespace korval
