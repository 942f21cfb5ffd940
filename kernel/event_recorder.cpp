// Both files are opened, appended and closed for every event, under the suite's
// lock: other kernels of the data root append to the same "LastEvent.Txt", and
// the service rewrites it.
#include "kernel/event_recorder.h"

#include <utility>

#include "common/files.h"

namespace korval::kernel {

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

EventRecorder::EventRecorder(std::string dataRoot, std::string groupDirectory,
                             std::string separator, const KernelTexts& texts, const Clock& clock)
    : dataRoot_(std::move(dataRoot)),
      groupDirectory_(std::move(groupDirectory)),
      separator_(std::move(separator)),
      texts_(texts),
      clock_(clock) {}

bool EventRecorder::RecordEvent(uint8_t code, const std::string& deviceName) {
  const DateTime now = clock_.Now();
  const std::string& text = texts_.EventText(code);
  // A file that cannot be had within the lock wait loses its line; the other
  // file is written all the same.
  const bool lastEvent = files::AppendLine(files::Resolve(dataRoot_, kLastEventFileName),
                                           LastEventLine(now, deviceName, text));
  const bool monthly =
      files::AppendLine(files::Resolve(groupDirectory_, FormatYyyyMm(now) + ".CSV"),
                        MonthlyLogLine(now, deviceName, text, separator_));
  return lastEvent && monthly;
}

}  // namespace korval::kernel
