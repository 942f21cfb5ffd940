#include "common/formats/event_line.h"

namespace korval {
namespace {

// The text of count characters from the 1-based position from; nothing for a
// position beyond the end or a count below 1, the rest of the line for a count
// beyond it.
std::string Copy(std::string_view line, long from, long count) {
  if (from < 1)
    from = 1;
  if (count < 1 || static_cast<size_t>(from) > line.size())
    return {};
  return std::string(line.substr(static_cast<size_t>(from - 1), static_cast<size_t>(count)));
}

}  // namespace

EventLineParts SplitEventLine(std::string_view line) {
  const size_t found = line.find(">>");
  const long p = found == std::string_view::npos ? 0 : static_cast<long>(found) + 1;
  EventLineParts parts;
  parts.name = Copy(line, 13, p - 14);
  parts.text = Copy(line, p + 4, static_cast<long>(line.size()));
  return parts;
}

std::string LastEventLine(DateTime now, const std::string& deviceName, const std::string& text) {
  // Readers split at the first ">>"; a name holding ">>" is refused by the list
  // editor, so the name goes in as given.
  std::string line = "[";
  line += FormatHhNnSs(now);
  line += "]  ";
  line += deviceName;
  line += " >>  ";
  line += text;
  return line;
}

std::string MonthlyLogLine(DateTime now, const std::string& deviceName, const std::string& text,
                           const std::string& separator) {
  return deviceName + separator + DateTimeText(now) + separator + text;
}

}  // namespace korval
