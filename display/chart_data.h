// The daily data log of a device as chart series: "<group folder><address>/
// <month>/<yyyymmdd>.CSV", where the month folder is the month number without
// a leading zero. The first line is the header; each sample is the time
// "hh:nn:ss" and six numbers (input V, output V, input Hz, load %, charge %,
// temperature).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/base/clock.h"

namespace korval::display {

struct ChartPoint {
  int secondOfDay = 0;
  double value = 0.0;
};

// The series that the chart draws, in the order of kChartColumns.
enum ChartSeries { kInputVoltage, kOutputVoltage, kLoad, kCharge, kTemperature, kSeriesCount };
// Column of each series in a sample line (0 is the time).
inline constexpr std::array<int, kSeriesCount> kChartColumns = {1, 2, 4, 5, 6};

struct DayLog {
  enum class State {
    LoggingOff,  // no file for that day, and the device's [Record] Enable is not 1
    NoFile,      // logging on, but no file for that day
    Read,        // the file of an earlier day stays readable after logging went off
  };
  State state = State::NoFile;
  bool loggingOn = false;
  std::vector<std::string> header;  // column titles of the file
  std::array<std::vector<ChartPoint>, kSeriesCount> series;
};

std::string DayLogPath(const std::string& groupFolder, const std::string& address, int32_t day);

// Samples of the file's text; lines that do not read as a sample (the header,
// a line cut short by a write in progress) are left out.
DayLog ParseDayLog(const std::string& text, const std::string& separator);

// The day's log of a device; without a file, LoggingOff when its "KORVAL.ini"
// does not switch logging on, else NoFile.
DayLog ReadDayLog(const std::string& groupFolder, const std::string& address, int32_t day,
                  const std::string& separator);

// Whether the device's "KORVAL.ini" has [Record] Enable = 1 (its low byte, as
// the kernel reads it).
bool LoggingOn(const std::string& groupFolder, const std::string& address);

}  // namespace korval::display
