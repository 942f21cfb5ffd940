/*
 * Turns the lines of the group list into port numbers. ReadGroupList fetches the raw lines,
 * GroupPortOfLine judges a single line, and ListedGroups applies it to the whole list, dropping
 * refused and repeated ports. Text that is no number still yields the default port, so a typing
 * error does not remove a group.
 */
#include "common/formats/group_list.h"

#include <algorithm>
#include <charconv>

#include "common/platform/files.h"

namespace korval {

std::optional<uint16_t> GroupPortOfLine(const std::string& line) {
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos)
    return kDefaultGroupPort;
  const char* first = line.data() + start;
  const char* last = line.data() + line.size();
  const bool negative = *first == '-';
  if (*first == '+' || negative)
    ++first;
  if (first == last || !std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; }))
    return kDefaultGroupPort;
  // A whole number with a sign: refused unless it is a port, however many
  // digits it has.
  if (negative)
    return std::nullopt;
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  // from_chars reports digits that do not fit 32 bits as an error, so 4294967297 is refused
  // instead of wrapping to 1.
  if (error != std::errc() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::vector<uint16_t> ListedGroups(const std::vector<std::string>& lines) {
  std::vector<uint16_t> ports;
  for (const std::string& line : lines) {
    const auto port = GroupPortOfLine(line);
    if (port && std::find(ports.begin(), ports.end(), *port) == ports.end())
      ports.push_back(*port);
  }
  return ports;
}

std::optional<std::vector<std::string>> ReadGroupList(const std::string& dataRoot) {
  return files::ReadLines(files::Resolve(dataRoot, kGroupListFileName));
}

}  // namespace korval
