// A line of "LastEvent.Txt": "[hh:nn:ss]  name >>  event text". The kernels
// append it; the service compares whole lines; the tray manager and the mail
// notifier split it here, at the first ">>".
#pragma once

#include "common/base/clock.h"
#include "common/formats/data_root.h"

#include <string>
#include <string_view>

namespace korval {

struct EventLineParts {
  std::string name;  // the UPS name
  std::string text;  // the event text
};

// With P the 1-based position of the first ">>" (0 when there is none): the
// name is the text from position 13 through position P - 2 (empty when P is
// less than 15), the event text runs from position P + 4 to the end. A line
// without ">>" thus has an empty name and its text from the fourth character.
EventLineParts SplitEventLine(std::string_view line);

// The line the kernels' event recorders (and the service, for a group's
// events) append: "[hh:nn:ss]  name >>  text".
std::string LastEventLine(DateTime now, const std::string& deviceName, const std::string& text);
// The group's monthly event log line: "name<sep>date time<sep>text".
std::string MonthlyLogLine(DateTime now, const std::string& deviceName, const std::string& text,
                           const std::string& separator);

}  // namespace korval
