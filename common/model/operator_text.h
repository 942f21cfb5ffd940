// Checks of what an operator types before it goes into the suite's files. The
// kernel only hears a device whose list line is the sender address exactly as
// the UDP layer writes it, and readers split event lines at the first ">>", so
// these rules keep the files usable, not just well-formed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/ipv4.h"

namespace korval {

// A whole decimal number from 0 to max, digits only (no sign, no blanks).
std::optional<uint32_t> ParseNumber(std::string_view text, uint32_t max);

// A group port 1..65535.
std::optional<uint16_t> ParsePort(std::string_view text);

// Why name cannot be a device name, or nullopt when it can.
std::optional<std::string> NameProblem(std::string_view name, std::string_view separator);

// "YYYY-MM-DD" of a real calendar date, as a day number (days since
// 1899-12-30); nullopt when malformed.
std::optional<int32_t> ParseIsoDate(std::string_view text);
// The day number as "YYYY-MM-DD".
std::string IsoDate(int32_t dayNumber);

// A date-time value as "YYYY-MM-DD hh:nn:ss" (local time, as stored); nullopt
// for a value that is not a plausible date (NaN, negative, beyond year 9999).
std::optional<std::string> IsoDateTime(double value);

// Text from the suite's files made safe for a terminal: control characters
// (escape sequences included) become "?".
std::string Printable(std::string_view text);
// Printable(text) in double quotes, as messages name what the operator typed.
std::string Quoted(std::string_view text);

// Number of terminal columns of UTF-8 text: two for each wide East Asian
// character (names may be Chinese), none for a combining mark, one for any
// other character and for each byte that is not UTF-8.
size_t DisplayWidth(std::string_view text);
// text cut to at most width columns, ending with "…" when it was cut.
std::string CutToWidth(std::string_view text, size_t width);

}  // namespace korval
