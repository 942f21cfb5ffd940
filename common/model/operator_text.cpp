/*
 * Checks text typed by an operator and prepares stored values and text for showing. The parsers
 * for ports and dates build on one strict digit parser and give nullopt instead of a nearest
 * value. Control characters are treated alike on both sides: a name holding one is refused, and
 * printed text shows a question mark for it. Width is measured and cut by the same character step,
 * so both agree on where a character ends.
 */
#include "common/model/operator_text.h"

#include <cmath>
#include <cstdio>

#include "common/base/clock.h"
#include "common/base/utf8.h"

namespace korval {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The C1 controls U+0080..U+009F in UTF-8 (C2 80..C2 9F): a terminal takes
// U+009B as CSI, so they start escape sequences as ESC does.
bool IsC1Control(std::string_view text, size_t at) {
  // Both bytes are compared, because 80 to 9F alone also occur as later bytes of ordinary
  // characters. A C2 at the very end has no second byte and does not count.
  return at + 1 < text.size() && static_cast<unsigned char>(text[at]) == 0xC2 &&
         static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

}  // namespace

std::optional<uint32_t> ParseNumber(std::string_view text, uint32_t max) {
  // Ten digits hold every uint32_t, and at most 9999999999 fits the 64-bit sum, so the comparison
  // with max comes after the loop without overflow. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10)
    return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c))
      return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > max)
    return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  const auto value = ParseNumber(text, 65535);
  // The limit of 65535 makes the cast below lossless; zero passes ParseNumber and is refused here.
  if (!value || *value == 0)
    return std::nullopt;
  return static_cast<uint16_t>(*value);
}

std::optional<std::string> NameProblem(std::string_view name, std::string_view separator) {
  if (name.empty())
    return "the name is empty";
  if (name.find(">>") != std::string_view::npos) {
    return "the name holds \">>\", where readers of the event file split its lines";
  }
  // An empty separator is skipped, since find would match it at position 0 and refuse every name.
  if (!separator.empty() && name.find(separator) != std::string_view::npos) {
    return "the name holds the list separator \"" + std::string(separator) +
           "\", which would shift the columns of the monthly log";
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '\r' || c == '\n')
      return "the name holds a line break";
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || IsC1Control(name, i)) {
      return "the name holds a control character";
    }
  }
  return std::nullopt;
}

std::optional<int32_t> ParseIsoDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-')
    return std::nullopt;
  // The fixed positions give each field its full width, so "2024-3-05" fails, and ParseNumber
  // refuses signs and blanks inside a field.
  const auto year = ParseNumber(text.substr(0, 4), 9999);
  const auto month = ParseNumber(text.substr(5, 2), 12);
  const auto day = ParseNumber(text.substr(8, 2), 31);
  if (!year || !month || !day || *year < 1900 || *month < 1 || *day < 1)
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  // The month was checked to be 1 to 12 before it is used as an index. February has 29 days in
  // 2000 (divisible by 400) but 28 in 1900 (divisible by 100 only).
  const uint32_t length = kDays[*month - 1] + ((*month == 2 && leap) ? 1 : 0);
  if (*day > length)
    return std::nullopt;
  return DayNumber(static_cast<int>(*year), static_cast<int>(*month), static_cast<int>(*day));
}

std::string IsoDate(int32_t dayNumber) {
  const LocalTime t = ToLocalTime(static_cast<DateTime>(dayNumber));
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.year, t.month, t.day);
  return text;
}

// NaN compares false with both limits, so without the isfinite test it would pass them.
std::optional<std::string> IsoDateTime(double value) {
  // 2958466 is 10000-01-01; anything outside is a damaged or foreign record.
  if (!std::isfinite(value) || value < 0 || value >= 2958466.0)
    return std::nullopt;
  const LocalTime t = ToLocalTime(value);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

std::string Printable(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsC1Control(text, i)) {
      safe += '?';
      // The control takes two bytes; skipping the second gives one question mark for it and leaves
      // no stray continuation byte in the result.
      ++i;
    } else {
      safe += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
  }
  return safe;
}

namespace {

struct Character {
  size_t bytes;  // of the UTF-8 sequence (1 for a byte that is none)
  size_t columns;
};

// Both ends of a range belong to it: U+4E00 is the first of its range and takes two columns. What
// is in neither table takes one.
size_t ColumnsOf(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kZero[] = {{0x0300, 0x036F}, {0x200B, 0x200F}, {0xFE00, 0xFE0F}};
  static constexpr Range kWide[] = {
      {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
      {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
      {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
  };
  for (const Range& r : kZero) {
    if (c >= r.first && c <= r.last)
      return 0;
  }
  for (const Range& r : kWide) {
    if (c >= r.first && c <= r.last)
      return 2;
  }
  return 1;
}

Character CharacterAt(std::string_view text, size_t i) {
  uint32_t point = 0;
  const size_t length = Utf8Sequence(text, i, point);
  // A byte that starts no valid sequence still advances by one, so the loops over text always end.
  if (length == 0)
    return {1, 1};
  return {length, length == 1 ? 1 : ColumnsOf(point)};
}

}  // namespace

size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    const Character c = CharacterAt(text, i);
    width += c.columns;
    i += c.bytes;
  }
  return width;
}

std::string CutToWidth(std::string_view text, size_t width) {
  if (DisplayWidth(text) <= width)
    return std::string(text);
  std::string cut;
  size_t columns = 0;
  for (size_t i = 0; i < text.size();) {
    const Character c = CharacterAt(text, i);
    // With width 4, "abcdef" keeps "abc" (2+1+1 is 4) and stops at "d" (3+1+1 is 5). Two-column
    // characters stop after the first (2+2+1 is 5), leaving the result one column short of the
    // limit.
    if (columns + c.columns + 1 > width)  // one column stays for the ellipsis
      break;
    cut.append(text.substr(i, c.bytes));
    columns += c.columns;
    i += c.bytes;
  }
  return cut + "\xe2\x80\xa6";  // U+2026
}

// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about a
// literal + temporary string.
std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  quoted += Printable(text);
  quoted += '"';
  return quoted;
}

}  // namespace korval
