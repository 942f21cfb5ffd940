// The event recorder: one line per event appended to "LastEvent.Txt" in the
// data root, which the service, the tray manager and the mailer watch, and one
// to the group's monthly event log "yyyymm.CSV".
#pragma once

#include <cstdint>
#include <string>

#include "common/clock.h"
#include "common/data_root.h"
#include "kernel/texts.h"

namespace korval::kernel {


// "[hh:nn:ss]  name >>  text"
std::string LastEventLine(DateTime now, const std::string& deviceName, const std::string& text);
// "name<sep>date time<sep>text"
std::string MonthlyLogLine(DateTime now, const std::string& deviceName, const std::string& text,
                           const std::string& separator);

class EventRecorder {
 public:
  EventRecorder(std::string dataRoot, std::string groupDirectory, std::string separator,
                const KernelTexts& texts, const Clock& clock);
  // Appends both lines (each file on its own: a file that cannot be written
  // loses its line, the other is still written). Returns false when a line was lost.
  bool RecordEvent(uint8_t code, const std::string& deviceName);

 private:
  std::string dataRoot_;
  std::string groupDirectory_;
  std::string separator_;
  const KernelTexts& texts_;
  const Clock& clock_;
};

}  // namespace korval::kernel
