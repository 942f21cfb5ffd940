// The [Email] keys that choose what is mailed and how often, beside the
// connection keys of the mail dialog: which event codes are mailed, how long
// after a mail the next one waits, and how often a standing condition is
// mailed again. The service reads them; Herald's dialog and `korvalctl
// settings` edit them.
#pragma once

#include <cstdint>

namespace korval {

inline constexpr const char* kEmailSection = "Email";
// Its value names codes of the table of event codes, so it is read and
// written one layer up (common/model/event_selection.h).
inline constexpr const char* kEventsKey = "Events";
inline constexpr const char* kDigestSecondsKey = "DigestSeconds";
inline constexpr const char* kRepeatMinutesKey = "RepeatMinutes";
inline constexpr int64_t kDefaultDigestSeconds = 10;
inline constexpr int64_t kDefaultRepeatMinutes = 60;

// "DigestSeconds" 0 to 3600 and "RepeatMinutes" 0 to 10080 (a week); a value
// outside takes the nearest bound.
int64_t ClampDigestSeconds(int64_t value);
int64_t ClampRepeatMinutes(int64_t value);

}  // namespace korval
