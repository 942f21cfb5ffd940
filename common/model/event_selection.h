// The value of [Email] "Events": which event codes are mailed. Its syntax is
// that of the settings file, its codes are those of the table of event codes,
// so it lives above both.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace korval {

// Codes and ranges separated by commas or blanks ("1-7, 20"); a range takes
// the codes of the table between its ends. Empty (or "all"), and a list of
// every code, mean every code: the empty set. nullopt when a part is not a
// code of the table or a range between two of them.
std::optional<std::set<int>> ParseEventCodes(std::string_view text);
// The shortest text for codes: runs of three or more consecutive numbers
// joined ("1-7,20"); empty for every code.
std::string FormatEventCodes(const std::set<int>& codes);

}  // namespace korval
