#include "common/base/clock.h"

#include <clocale>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace korval {
namespace {

// 1900-01-01 is 2 because 1899-12-31 takes 1. January's 31 days and February's 28 then lead to 61
// for 1900-03-01, so 1900 must not count as a leap year.
TEST(DayNumberTest, CountsDaysFrom18991230) {
  struct Case {
    int year, month, day;
    int32_t number;
  } cases[] = {
      {1899, 12, 30, 0},   {1899, 12, 29, -1},   {1900, 1, 1, 2},     {1900, 3, 1, 61},
      {1970, 1, 1, 25569}, {2000, 2, 29, 36585}, {2024, 1, 1, 45292}, {2024, 3, 1, 45352},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.year << '-' << c.month << '-' << c.day);
    EXPECT_EQ(DayNumber(c.year, c.month, c.day), c.number);
    const LocalTime t = ToLocalTime(c.number);
    EXPECT_EQ(t.year, c.year);
    EXPECT_EQ(t.month, c.month);
    EXPECT_EQ(t.day, c.day);
  }
}

bool Same(const LocalTime& a, const LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second && a.millisecond == b.millisecond;
}

// A millisecond is about 1.2e-8 of a day, which a double rarely holds exactly, so decoding has to
// round. Below zero the fraction is a magnitude: -1.25 is day -1 at 06:00, where a plain floor
// would give day -2 at 18:00.
TEST(DateTimeTest, RoundTripIsExactToTheMillisecond) {
  const LocalTime cases[] = {
      {2024, 1, 1, 0, 0, 0, 0},        {2024, 1, 1, 0, 0, 0, 1},   {2024, 2, 29, 12, 34, 56, 789},
      {2024, 12, 31, 23, 59, 59, 999}, {1899, 12, 30, 6, 0, 0, 0}, {1899, 12, 29, 6, 0, 0, 0},
      {2099, 7, 15, 1, 2, 3, 4},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(::testing::Message()
                 << t.year << '-' << t.month << '-' << t.day << ' ' << t.hour << ':' << t.minute
                 << ':' << t.second << '.' << t.millisecond);
    EXPECT_TRUE(Same(ToLocalTime(ToDateTime(t)), t));
  }
  // a day before 1899-12-30 counts backwards, its time of day forwards
  EXPECT_DOUBLE_EQ(ToDateTime({1899, 12, 29, 6, 0, 0, 0}), -1.25);
}

TEST(DateTimeTest, FloatingErrorBelowAWholeSecondShowsThatSecond) {
  // a time built from its parts lies a hair off the exact fraction
  const double composed = 45292 + 16.0 / 24 + 59.0 / 1440 + 59.0 / 86400 + 1.0 / 86400;
  EXPECT_EQ(FormatHhNnSs(composed), "17:00:00");
  EXPECT_EQ(FormatHhNnSs(45292.5 - 1e-9), "12:00:00");
  EXPECT_EQ(FormatHhNnSs(45292.0 - 1e-9), "00:00:00");
  // 1e-9 of a day is about 86 microseconds, so rounding to the millisecond reaches midnight. The
  // carry has to reach the date too, as the whole part is still 45291.
  EXPECT_EQ(FormatYyyyMmDd(45292.0 - 1e-9), "20240101");
}

TEST(DateTimeTest, NonsenseValuesDoNotBreakTheDecoding) {
  // Converting NaN or 1e300 to an integer is undefined, so the range has to be settled first.
  // Which date comes out is left open.
  for (const double value : {1e300, -1e300, std::strtod("nan", nullptr)}) {
    const LocalTime t = ToLocalTime(value);
    EXPECT_GE(t.year, 1);
    EXPECT_LE(t.year, 9999);
  }
}

TEST(DateTimeTest, FixedFormats) {
  const double value = ToDateTime({2024, 3, 5, 7, 8, 9, 999});
  // Milliseconds are cut off here, not rounded: 9.999 seconds shows as 09.
  EXPECT_EQ(FormatHhNnSs(value), "07:08:09");
  EXPECT_EQ(FormatYyyyMm(value), "202403");
  EXPECT_EQ(FormatYyyyMmDd(value), "20240305");
  EXPECT_EQ(FormatHhNnSs(45292.75), "18:00:00");
  // the first and the last day the scale holds, with their leading zeros
  EXPECT_EQ(FormatYyyyMmDd(ToDateTime({1, 1, 9, 0, 0, 0, 0})), "00010109");
  EXPECT_EQ(FormatYyyyMm(ToDateTime({987, 10, 1, 0, 0, 0, 0})), "098710");
  EXPECT_EQ(FormatHhNnSs(ToDateTime({9999, 12, 31, 1, 2, 3, 0})), "01:02:03");
}

class LocaleTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // setlocale returns a pointer to storage that a later call may overwrite, so the name is
    // copied before the switch.
    saved_ = std::setlocale(LC_TIME, nullptr);
    std::setlocale(LC_TIME, "C");
  }
  void TearDown() override { std::setlocale(LC_TIME, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST_F(LocaleTextTest, DateTimeTextLeavesOutAMidnightTime) {
  struct Case {
    LocalTime t;
    const char* text;
  } cases[] = {
      {{2024, 1, 2, 18, 5, 0, 0}, "01/02/24 18:05:00"},
      {{2024, 1, 2, 0, 0, 1, 0}, "01/02/24 00:00:01"},
      {{2024, 1, 2, 0, 0, 0, 0}, "01/02/24"},
      {{2024, 1, 2, 0, 0, 0, 400}, "01/02/24"},  // midnight to the second
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DateTimeText(ToDateTime(c.t)), c.text);
  }
  EXPECT_EQ(LongTimeText(ToDateTime({2024, 1, 2, 0, 0, 0, 0})), "00:00:00");
}

TEST(ManualClockTest, AdvanceMovesBothReadingsAndSetOnlyTheWallClock) {
  ManualClock clock(45292.5);
  const SteadyTime start = clock.Monotonic();
  clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(FormatHhNnSs(clock.Now()), "12:00:01");
  EXPECT_EQ(ToLocalTime(clock.Now()).millisecond, 500);
  EXPECT_EQ(clock.Monotonic() - start, std::chrono::milliseconds(1500));
  clock.Set(45000);
  EXPECT_EQ(clock.Now(), 45000);
  EXPECT_EQ(clock.Monotonic() - start, std::chrono::milliseconds(1500));
}

TEST(SystemClockTest, NowIsLocalTime) {
  const std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
  // An empty TZ is not the same as an unset one, and saved alone could not tell them apart.
  const bool hadTz = std::getenv("TZ") != nullptr;
  setenv("TZ", "JST-9", 1);  // nine hours ahead of UTC, no daylight saving
  tzset();
  const double now = SystemClock().Now();
  const double utc = static_cast<double>(std::time(nullptr)) / 86400 + 25569;
  if (hadTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // Five seconds of slack cover the gap between the two readings and the fraction that time()
  // drops.
  EXPECT_NEAR(now - utc, 9.0 / 24, 5.0 / 86400);
}

}  // namespace
}  // namespace korval
