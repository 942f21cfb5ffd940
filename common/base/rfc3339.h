// Times as the suite writes them for machines to read: RFC 3339 with whole
// seconds and the local zone's offset of that moment
// ("2026-12-19T09:30:00+01:00"). The journal's records, the mail hand-over
// files and the bridge's JSON all write and read them here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/clock.h"

namespace korval {

// A local date-time value of the suite with the offset that the zone has at
// that moment (mktime's reading of it, so that the text names the moment the
// C library takes the value for); milliseconds are dropped.
std::string Rfc3339(DateTime local);
// A point in time as the local zone shows it.
std::string Rfc3339(std::chrono::system_clock::time_point when);

// The seconds since 1970 of an RFC 3339 time with "Z" or "+hh:mm"/"-hh:mm"
// ("T", "t" or a blank between date and time; fractions of seconds accepted
// and dropped); nullopt when it is none.
std::optional<int64_t> ParseRfc3339(std::string_view time);

}  // namespace korval
