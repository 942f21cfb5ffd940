// Date-time values as the suite stores them (days since 1899-12-30, local time,
// time of day as the fraction), their text forms, and the one clock interface
// that every program reads "now" from, so that tests can set the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace korval {

// Days since 1899-12-30 00:00 with the time of day as the fraction, local time.
using DateTime = double;
using SteadyTime = std::chrono::steady_clock::time_point;

struct LocalTime {
  int year = 1899;
  int month = 12;  // 1..12
  int day = 30;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The local date-time value of now.
  virtual DateTime Now() const = 0;
  // A clock that never jumps, for durations that decide behaviour.
  virtual SteadyTime Monotonic() const = 0;
};

class SystemClock final : public Clock {
 public:
  DateTime Now() const override;
  SteadyTime Monotonic() const override;
};

// A clock that tests set and move by hand; both readings move together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(DateTime now = 45292.5) : now_(now) {}
  DateTime Now() const override { return now_; }
  SteadyTime Monotonic() const override { return steady_; }
  void Set(DateTime now) { now_ = now; }  // a wall-clock jump: the monotonic reading stays
  void Advance(std::chrono::milliseconds step);

 private:
  DateTime now_;
  SteadyTime steady_{std::chrono::hours(1)};
};

// Whole day number of a calendar date (2024-01-01 is 45292).
int32_t DayNumber(int year, int month, int day);
DateTime ToDateTime(const LocalTime& t);
LocalTime ToLocalTime(DateTime value);

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (H.
// Hinnant's days_from_civil, as std::chrono::sys_days counts them, but in
// plain arithmetic that is defined for any month and day a damaged file holds).
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
static_assert(DaysFromCivil(1970, 1, 1) == 0 && DaysFromCivil(2000, 3, 1) == 11017);
// The calendar fields of a local time as the C library takes them, with its
// weekday and day of the year; tm_isdst -1, so the zone decides.
std::tm ToTm(const LocalTime& t);
// Seconds since 1970 of a local civil time by the zone's rule for that moment
// (mktime), and the zone's offset then (seconds east of UTC); nullopt when
// the zone has no answer.
std::optional<int64_t> LocalToEpoch(const LocalTime& t, long* utcOffset = nullptr);

std::string FormatHhNnSs(DateTime value);    // "hh:nn:ss", 24-hour
std::string FormatYyyyMm(DateTime value);    // "yyyymm"
std::string FormatYyyyMmDd(DateTime value);  // "yyyymmdd"
// The locale's short date, a blank and its long time (strftime %x and %X of
// the process's LC_TIME, so programs call setlocale(LC_ALL, "") at start);
// the time is left out when it is exactly 00:00:00.
std::string DateTimeText(DateTime value);
// The locale's long time alone (%X).
std::string LongTimeText(DateTime value);

}  // namespace korval
