// The events view: the newest lines of "LastEvent.Txt" in the data root and a
// group's monthly event log ("yyyymm.CSV" in its group folder), filtered by
// device name and day.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/base/clock.h"

namespace korval::display {

struct LoggedEvent {
  std::string device;
  std::string when;  // the date-time text as the kernel wrote it
  std::string text;
};

// A line of the monthly log: name, separator, date-time, separator, text
// (the text keeps any further separator). A line with fewer than two
// separators has no date-time and takes the rest as its name.
LoggedEvent SplitLogLine(const std::string& line, const std::string& separator);

struct EventFilter {
  std::string device;          // empty: every device
  std::optional<int32_t> day;  // day number; nullopt: the whole month
};

// The monthly log that holds month of day (or of the month given by
// yyyymm), read whole; newest line first, filtered. The day is matched
// against the date that starts the date-time field, written in the locale's
// short date form as the kernel writes it.
std::string MonthlyLogName(DateTime anyDayOfMonth);
std::vector<LoggedEvent> FilterEvents(const std::vector<std::string>& lines,
                                      const std::string& separator, const EventFilter& filter);
std::vector<LoggedEvent> ReadMonthlyEvents(const std::string& groupFolder, DateTime month,
                                           const std::string& separator, const EventFilter& filter);

// The short date text (%x) of a day, as the monthly log starts its date-time field.
std::string ShortDateText(int32_t day);

// The lines of "LastEvent.Txt", newest first (empty when missing or locked).
std::vector<std::string> ReadLastEvents(const std::string& dataRoot);

}  // namespace korval::display
