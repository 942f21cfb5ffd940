/*
 * Turns the lines of a group list into ports, dropping lines that give none and ports already
 * taken: "7001", "x", "0", "7000" give 7001 and 7000.
 */
#include "common/group_list.h"

#include <algorithm>
#include <charconv>

namespace korval {
namespace {

bool IsDecimal(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<uint16_t> GroupPortOfLine(const std::string& line) {
  // "-5" gives no port, but "-" and "-5a" fall through to 7000.
  if (line.size() > 1 && line[0] == '-' && IsDecimal(line.substr(1)))
    return std::nullopt;
  if (!IsDecimal(line))
    return 7000;
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
  // Too many digits for any number is no port either.
  if (error != std::errc() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::vector<uint16_t> ListedGroups(const std::vector<std::string>& lines) {
  std::vector<uint16_t> ports;
  for (const std::string& line : lines) {
    const auto port = GroupPortOfLine(line);
    // The first occurrence sets the place; a line that falls back to 7000 also counts as a repeat
    // of 7000.
    if (port && std::find(ports.begin(), ports.end(), *port) == ports.end())
      ports.push_back(*port);
  }
  return ports;
}

}  // namespace korval
