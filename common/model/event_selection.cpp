/*
 * Turns a typed list of event codes into a sorted set and back into text. Parsing splits the text
 * into parts, checks both ends of each against the table and gathers the codes between them.
 * Formatting walks the set in ascending order, which is what lets it find runs by comparing
 * neighbours.
 */
#include "common/model/event_selection.h"

#include <charconv>

#include "common/model/event_codes.h"

namespace korval {
namespace {

std::optional<int> Code(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end is checked too: "7x" is
  // refused, not read as 7.
  if (error != std::errc() || end != text.data() + text.size() || !IsEventCode(value))
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::set<int>> ParseEventCodes(std::string_view text) {
  std::set<int> codes;
  size_t at = 0;
  bool any = false;
  while (at < text.size()) {
    const size_t end = text.find_first_of(", \t", at);
    const std::string_view part =
        text.substr(at, end == std::string_view::npos ? text.npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (part.empty())
      continue;
    if (part == "all" || part == "ALL" || part == "All") {
      // The scan goes on, so "all,x" is still refused for its second part.
      any = true;
      continue;
    }
    const size_t dash = part.find('-');
    const auto first = Code(part.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : Code(part.substr(dash + 1));
    if (!first || !last || *last < *first)
      return std::nullopt;
    for (const EventCodeInfo& info : kEventCodes)
      if (info.code >= *first && info.code <= *last)
        codes.insert(info.code);
  }
  if (any || codes.size() == kEventCodeCount)
    return std::set<int>{};
  return codes;
}

std::string FormatEventCodes(const std::set<int>& codes) {
  std::string text;
  for (auto it = codes.begin(); it != codes.end();) {
    int first = *it;
    int last = first;
    auto next = std::next(it);
    while (next != codes.end() && *next == last + 1) {
      last = *next;
      ++next;
    }
    if (!text.empty())
      text += ',';
    text += std::to_string(first);
    // A run of two stays a list: {1,2} gives "1,2", {1,2,3} gives "1-3".
    if (last - first >= 2) {
      text += '-' + std::to_string(last);
    } else if (last != first) {
      text += ',' + std::to_string(last);
    }
    it = next;
  }
  return text;
}

}  // namespace korval
