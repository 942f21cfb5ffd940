// The [Email] keys that choose what is mailed and how often, beside the
// connection keys of the mail dialog: which event codes are mailed, how long
// after a mail the next one waits, and how often a standing condition is
// mailed again. The service reads them; Herald's dialog and `korvalctl
// settings` edit them.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace korval {

inline constexpr const char* kEmailSection = "Email";
inline constexpr const char* kEventsKey = "Events";
inline constexpr const char* kDigestSecondsKey = "DigestSeconds";
inline constexpr const char* kRepeatMinutesKey = "RepeatMinutes";
inline constexpr int64_t kDefaultDigestSeconds = 10;
inline constexpr int64_t kDefaultRepeatMinutes = 60;
inline constexpr int kFirstEventCode = 1;
inline constexpr int kLastEventCode = 31;

// "Events": codes and ranges separated by commas or blanks ("1-7, 20"). Empty
// (or "all") means every code. nullopt when a part is not a code of 1 to 31
// or a range of them.
std::optional<std::set<int>> ParseEventCodes(std::string_view text);
// The shortest text for codes: ranges of three or more joined ("1-7,20");
// empty for every code.
std::string FormatEventCodes(const std::set<int>& codes);

// "DigestSeconds" 0 to 3600 and "RepeatMinutes" 0 to 10080 (a week); a value
// outside takes the nearest bound.
int64_t ClampDigestSeconds(int64_t value);
int64_t ClampRepeatMinutes(int64_t value);

}  // namespace korval
