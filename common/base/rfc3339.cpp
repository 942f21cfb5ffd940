/*
 * Writes moments as RFC 3339 text and reads them back. Both writers end in Format and differ in
 * where the offset comes from: the difference of wall time and epoch, or the C library's
 * tm_gmtoff. The reader computes with DaysFromCivil alone, so its result does not depend on the
 * zone of the machine.
 */
#include "common/base/rfc3339.h"

#include <cstdio>
#include <ctime>

namespace korval {
namespace {

bool Digits(std::string_view text, size_t at, size_t count, int& out) {
  if (at + count > text.size())
    return false;
  out = 0;
  for (size_t k = 0; k < count; ++k) {
    const char c = text[at + k];
    if (c < '0' || c > '9')
      return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// offset: seconds east of UTC; whole minutes are written.
std::string Format(int year, int month, int day, int hour, int minute, int second,
                   int64_t offset) {
  // The sign is written from offset itself, so that it survives when the hours are 0: -1800 gives
  // "-00:30".
  const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", year, month,
                day, hour, minute, second, offset < 0 ? '-' : '+',
                static_cast<int>((minutes / 60) % 100), static_cast<int>(minutes % 60));
  return buffer;
}

}  // namespace

std::string Rfc3339(DateTime local) {
  const LocalTime t = ToLocalTime(local);
  const int64_t epoch = LocalToEpoch(t).value_or(-1);
  // The wall clock read as if it were UTC, minus the moment: the offset.
  const int64_t wall = DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 +
                       t.minute * 60 + t.second;
  // For 09:30 at +01:00 the epoch lies 3600 s before wall. In an hour that the clocks skip, the
  // difference still makes the text name the moment mktime chose, while the wall time stays as
  // given.
  return Format(t.year, t.month, t.day, t.hour, t.minute, t.second, wall - epoch);
}

std::string Rfc3339(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return Format(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                tm.tm_gmtoff);
}

std::optional<int64_t> ParseRfc3339(std::string_view time) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test must stand before time[4]: 20 is the shortest form, 19 characters and "Z", and
  // it covers every fixed index below.
  if (!Digits(time, 0, 4, year) || time.size() < 20 || time[4] != '-' ||
      !Digits(time, 5, 2, month) || time[7] != '-' || !Digits(time, 8, 2, day) ||
      (time[10] != 'T' && time[10] != 't' && time[10] != ' ') || !Digits(time, 11, 2, hour) ||
      time[13] != ':' || !Digits(time, 14, 2, minute) || time[16] != ':' ||
      !Digits(time, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested first, as it indexes kDays. Second 60 passes for leap seconds and counts
  // like second 0 of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  size_t at = 19;
  if (at < time.size() && time[at] == '.') {
    const size_t start = ++at;
    while (at < time.size() && time[at] >= '0' && time[at] <= '9')
      ++at;
    if (at == start)
      return std::nullopt;
  }
  const std::string_view zone = time.substr(at);
  int64_t offset = 0;
  if (zone != "Z" && zone != "z") {
    int hours = 0, minutes = 0;
    // The exact size also refuses anything that follows the offset.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, hours) ||
        zone[3] != ':' || !Digits(zone, 4, 2, minutes) || hours > 23 || minutes > 59) {
      return std::nullopt;
    }
    offset = (hours * 60 + minutes) * 60 * (zone[0] == '-' ? -1 : 1);
  }
  const int64_t wall =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // East of UTC the wall clock is ahead, so the offset is taken away: 09:30+01:00 is 08:30 UTC.
  return wall - offset;
}

}  // namespace korval
