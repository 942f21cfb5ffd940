/*
 * Turns a device's CSV day log into point series for drawing. ReadDayLog looks up the logging
 * switch with LoggingOn, reads the file that DayLogPath names and hands its text to ParseDayLog,
 * which splits each line and drops those that fail a check. The result is plain data with a state,
 * so an absent file or an unreadable line is an ordinary outcome and not an error.
 */
#include "display/chart_data.h"

#include <charconv>

#include "common/formats/data_root.h"
#include "common/platform/files.h"
#include "common/formats/ini_file.h"
#include "common/formats/settings_keys.h"

namespace korval::display {
namespace {

std::vector<std::string> SplitFields(const std::string& line, const std::string& separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t at = line.find(separator, start);
    // An empty separator would be found at start every time and the loop would never advance, so
    // the whole line becomes one field. A separator at the end of the line adds an empty last
    // field.
    if (at == std::string::npos || separator.empty()) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, at - start));
    start = at + separator.size();
  }
}

std::optional<unsigned> Number(const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character that is not a digit, so comparing stop with end
  // rejects "12x" and "3.5"; a sign fails too.
  if (text.empty() || error != std::errc() || stop != end)
    return std::nullopt;
  return value;
}

// "hh:nn:ss" as seconds since midnight.
std::optional<int> SecondOfDay(const std::string& text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':')
    return std::nullopt;
  const auto h = Number(text.substr(0, 2));
  const auto m = Number(text.substr(3, 2));
  const auto s = Number(text.substr(6, 2));
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 59)
    return std::nullopt;
  // "01:02:03" gives 3600 + 120 + 3 = 3723.
  return static_cast<int>(*h * 3600 + *m * 60 + *s);
}

}  // namespace

std::string DayLogPath(const std::string& groupFolder, const std::string& address, int32_t day) {
  const DateTime date = static_cast<DateTime>(day);
  return files::Resolve(groupFolder, address + "/" + std::to_string(ToLocalTime(date).month) + "/" +
                                         FormatYyyyMmDd(date) + ".CSV");
}

DayLog ParseDayLog(const std::string& text, const std::string& separator) {
  DayLog log;
  log.state = DayLog::State::Read;
  const std::vector<std::string> lines = files::SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> fields = SplitFields(lines[i], separator);
    if (i == 0) {
      log.header = fields;
    }
    if (fields.size() != 7)
      continue;
    const auto second = SecondOfDay(fields[0]);
    if (!second)
      continue;
    // The five values are read before one is stored, so a bad field cannot leave one series a
    // point longer than another. Column 3 belongs to no series and is not checked.
    std::array<unsigned, kSeriesCount> values{};
    bool ok = true;
    for (size_t s = 0; s < kSeriesCount && ok; ++s) {
      const auto v = Number(fields[kChartColumns[s]]);
      ok = v.has_value();
      values[s] = v.value_or(0);
    }
    if (!ok)
      continue;
    for (size_t s = 0; s < kSeriesCount; ++s)
      log.series[s].push_back({*second, static_cast<double>(values[s])});
  }
  return log;
}

bool LoggingOn(const std::string& groupFolder, const std::string& address) {
  IniFile ini;
  if (!ini.Load(files::Resolve(groupFolder, address + "/" + kDeviceSettingsFileName)))
    return false;
  return (Get(ini, kLogEnableKey) & 0xFF) == 1;
}

DayLog ReadDayLog(const std::string& groupFolder, const std::string& address, int32_t day,
                  const std::string& separator) {
  const bool loggingOn = LoggingOn(groupFolder, address);
  const auto text = files::ReadFile(DayLogPath(groupFolder, address, day));
  DayLog log;
  if (text)
    log = ParseDayLog(*text, separator);
  else
    log.state = loggingOn ? DayLog::State::NoFile : DayLog::State::LoggingOff;
  // Set last, because assigning the parsed log replaces the whole struct.
  log.loggingOn = loggingOn;
  return log;
}

}  // namespace korval::display
