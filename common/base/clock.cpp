// Date-time values on the 1899-12-30 scale and their text forms. Values are
// decoded by rounding to the nearest millisecond, so a value that floating
// error left a hair below a whole second still shows that second.
#include "common/base/clock.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace korval {
namespace {

constexpr int64_t kMsPerDay = 86'400'000;
// 1970-01-01 on the 1899-12-30 scale.
constexpr int64_t kUnixEpochDay = 25569;
// 0001-01-01 and 9999-12-31: values outside come only from damaged input.
constexpr double kFirstDay = -693593;
constexpr double kLastDay = 2958465;

// std::llround for 0 <= |x| < 2^62, in plain arithmetic: KORVALcore links no
// libm (it would be its only user of a few functions, for 300 kB of resident
// pages). x minus its whole part is exact, so halves round away from zero
// exactly as llround does.
int64_t RoundToNearest(double x) {
  const auto whole = static_cast<int64_t>(x);
  const double rest = x - static_cast<double>(whole);
  if (rest >= 0.5)
    return whole + 1;
  if (rest <= -0.5)
    return whole - 1;
  return whole;
}

void CivilFromDays(int64_t z, LocalTime& t) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2));
}

// value (0 or more) in decimal, with leading zeros to width digits, as
// printf's %0*d writes it; the tick's text forms need no printf.
void PutNumber(std::string& out, int value, int width) {
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && count < 11);
  for (int i = count; i < width; ++i)
    out.push_back('0');
  while (count > 0)
    out.push_back(digits[--count]);
}

std::string Strftime(const char* format, const LocalTime& t) {
  const std::tm tm = ToTm(t);
  char buffer[256];
  const size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

}  // namespace

DateTime SystemClock::Now() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  LocalTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  // A leap second reads as the last second of the minute.
  t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  t.millisecond = static_cast<int>(ts.tv_nsec / 1'000'000);
  return ToDateTime(t);
}

SteadyTime SystemClock::Monotonic() const {
  return std::chrono::steady_clock::now();
}

void ManualClock::Advance(std::chrono::milliseconds step) {
  now_ += static_cast<double>(step.count()) / static_cast<double>(kMsPerDay);
  steady_ += step;
}

std::tm ToTm(const LocalTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  const int64_t days = DaysFromCivil(t.year, t.month, t.day);
  tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  tm.tm_yday = static_cast<int>(days - DaysFromCivil(t.year, 1, 1));
  tm.tm_isdst = -1;
  return tm;
}

std::optional<int64_t> LocalToEpoch(const LocalTime& t, long* utcOffset) {
  std::tm tm = ToTm(t);
  const std::time_t epoch = std::mktime(&tm);
  // -1 is also the answer for 1969-12-31 23:59:59 UTC.
  if (epoch == static_cast<std::time_t>(-1) && !(t.year == 1969 && t.month == 12 && t.day == 31))
    return std::nullopt;
  if (utcOffset != nullptr)
    *utcOffset = tm.tm_gmtoff;
  return static_cast<int64_t>(epoch);
}

int32_t DayNumber(int year, int month, int day) {
  return static_cast<int32_t>(DaysFromCivil(year, month, day) + kUnixEpochDay);
}

DateTime ToDateTime(const LocalTime& t) {
  const int64_t ms =
      ((static_cast<int64_t>(t.hour) * 60 + t.minute) * 60 + t.second) * 1000 + t.millisecond;
  const double day = DayNumber(t.year, t.month, t.day);
  const double fraction = static_cast<double>(ms) / static_cast<double>(kMsPerDay);
  // Before 1899-12-30 the whole part counts backwards and the fraction is still
  // the time of day, as in the values that the suite's files hold.
  return day < 0 ? day - fraction : day + fraction;
}

LocalTime ToLocalTime(DateTime value) {
  LocalTime t;
  if (!std::isfinite(value)) {
    return t;
  }
  value = std::clamp(value, kFirstDay, kLastDay + 0.999);
  const bool negative = value < 0;
  const int64_t total = RoundToNearest(std::fabs(value) * static_cast<double>(kMsPerDay));
  int64_t days = total / kMsPerDay;
  int64_t ms = total % kMsPerDay;
  if (negative) {
    days = -days;
  }
  CivilFromDays(days - kUnixEpochDay, t);
  t.millisecond = static_cast<int>(ms % 1000);
  ms /= 1000;
  t.second = static_cast<int>(ms % 60);
  ms /= 60;
  t.minute = static_cast<int>(ms % 60);
  t.hour = static_cast<int>(ms / 60);
  return t;
}

std::string FormatHhNnSs(DateTime value) {
  const LocalTime t = ToLocalTime(value);
  std::string text;
  text.reserve(8);
  PutNumber(text, t.hour, 2);
  text.push_back(':');
  PutNumber(text, t.minute, 2);
  text.push_back(':');
  PutNumber(text, t.second, 2);
  return text;
}

std::string FormatYyyyMm(DateTime value) {
  const LocalTime t = ToLocalTime(value);
  std::string text;
  text.reserve(6);
  PutNumber(text, t.year, 4);
  PutNumber(text, t.month, 2);
  return text;
}

std::string FormatYyyyMmDd(DateTime value) {
  const LocalTime t = ToLocalTime(value);
  std::string text;
  text.reserve(8);
  PutNumber(text, t.year, 4);
  PutNumber(text, t.month, 2);
  PutNumber(text, t.day, 2);
  return text;
}

std::string DateTimeText(DateTime value) {
  const LocalTime t = ToLocalTime(value);
  // Milliseconds do not count: a value at midnight shows as the date alone.
  if (t.hour == 0 && t.minute == 0 && t.second == 0) {
    return Strftime("%x", t);
  }
  return Strftime("%x", t) + " " + Strftime("%X", t);
}

std::string LongTimeText(DateTime value) {
  return Strftime("%X", ToLocalTime(value));
}

}  // namespace korval
