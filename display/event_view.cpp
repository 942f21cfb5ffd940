#include "display/event_view.h"

#include "common/formats/event_line.h"
#include "common/platform/files.h"

namespace korval::display {

// With ";" the line "A;01.02.2024 10:00;Low;again" gives device "A", when "01.02.2024 10:00" and
// text "Low;again".
LoggedEvent SplitLogLine(const std::string& line, const std::string& separator) {
  LoggedEvent event;
  // An empty separator would be found at position 0 of any line, so it counts as not found.
  const size_t first = separator.empty() ? std::string::npos : line.find(separator);
  if (first == std::string::npos) {
    event.device = line;
    return event;
  }
  event.device = line.substr(0, first);
  const size_t start = first + separator.size();
  const size_t second = line.find(separator, start);
  // With a single separator the split is undone: device takes the whole line back, separator
  // included.
  if (second == std::string::npos) {
    event.device = line;
    return event;
  }
  event.when = line.substr(start, second - start);
  event.text = line.substr(second + separator.size());
  return event;
}

std::string MonthlyLogName(DateTime anyDayOfMonth) {
  return FormatYyyyMm(anyDayOfMonth) + ".CSV";
}

std::string ShortDateText(int32_t day) {
  // Midnight of the day: the kernel's own date-time text gives the date alone.
  return DateTimeText(static_cast<DateTime>(day));
}

std::vector<LoggedEvent> FilterEvents(const std::vector<std::string>& lines,
                                      const std::string& separator, const EventFilter& filter) {
  // Formatted once for all lines. The blank added in the comparison below keeps "1/2/20" from
  // matching "1/2/2024".
  const std::string date = filter.day ? ShortDateText(*filter.day) : std::string();
  std::vector<LoggedEvent> events;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->empty())
      continue;
    LoggedEvent event = SplitLogLine(*line, separator);
    // The name must match exactly. A line that could not be split has an empty when, so any day
    // filter drops it.
    if (!filter.device.empty() && event.device != filter.device)
      continue;
    // The date is followed by a blank and the time, or stands alone at midnight.
    if (filter.day && !(event.when == date || event.when.rfind(date + " ", 0) == 0))
      continue;
    events.push_back(std::move(event));
  }
  return events;
}

std::vector<LoggedEvent> ReadMonthlyEvents(const std::string& groupFolder, DateTime month,
                                           const std::string& separator,
                                           const EventFilter& filter) {
  const auto lines = files::ReadLines(files::Resolve(groupFolder, MonthlyLogName(month)));
  if (!lines)
    return {};
  return FilterEvents(*lines, separator, filter);
}

std::vector<std::string> ReadLastEvents(const std::string& dataRoot) {
  auto lines = files::ReadLines(files::Resolve(dataRoot, kLastEventFileName));
  if (!lines)
    return {};
  std::vector<std::string> newest(lines->rbegin(), lines->rend());
  return newest;
}

}  // namespace korval::display
