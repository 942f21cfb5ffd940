// The event recorder: one line per event appended to "LastEvent.Txt" in the
// data root, which the service, the tray manager and the mailer watch, one to
// the group's monthly event log "yyyymm.CSV", and one record to the event
// journal. An event whose lines cannot all be written now (a full disk, a
// file held locked) is kept in memory and written, in order, as soon as
// writing works again. Each file keeps its own order: a file that cannot be
// written holds back no line of the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "common/base/clock.h"
#include "common/formats/data_root.h"
#include "common/formats/event_journal.h"
#include "common/formats/event_line.h"
#include "kernel/texts.h"

namespace korval::kernel {

// Events kept while they cannot be written; beyond, the oldest are given up.
inline constexpr size_t kKeptEventLimit = 1000;

// The line forms (LastEventLine, MonthlyLogLine) are in common/formats/event_line.h.

class EventRecorder {
 public:
  using Reporter = std::function<void(std::string_view)>;

  // report gets one message when writing events starts to fail and one when
  // it works again (syslog and stderr in the real kernel).
  EventRecorder(std::string dataRoot, std::string groupDirectory, std::string separator,
                const KernelTexts& texts, const Clock& clock, uint16_t group = 0,
                Reporter report = {});

  // Records the event now for the device at index (0-based) of the group's
  // lists: the "LastEvent.Txt" line and the journal record while the lock of
  // "LastEvent.Txt" is held, then the monthly log line. Events kept from
  // before go first. True when nothing is left waiting.
  bool RecordEvent(uint8_t code, size_t device, const std::string& deviceName,
                   const std::string& address);
  // Writes what is kept; the kernel calls it every tick. True when nothing is
  // left waiting.
  bool Flush();

  size_t Waiting() const { return kept_.size(); }

 private:
  struct KeptEvent {
    std::string lastEventLine;
    std::string monthlyLogName;
    std::string monthlyLine;
    JournalRecord record;
    bool lastEventDone = false;
    bool journalDone = false;
    bool monthlyDone = false;
  };

  // Which file an earlier event could not be written to in this flush: a
  // later event's line waits for it there, and only there.
  struct Blocked {
    bool lastEvent = false;
    bool journal = false;
    bool monthly = false;
  };
  // Writes what is still missing of the event where no earlier event waits;
  // the reason for the first part that fails goes to *trouble.
  void Write(KeptEvent& event, Blocked& blocked, std::string* trouble);

  std::string dataRoot_;
  std::string groupDirectory_;
  std::string separator_;
  const KernelTexts& texts_;
  const Clock& clock_;
  uint16_t group_;
  Reporter report_;

  std::deque<KeptEvent> kept_;
  bool troubled_ = false;     // the trouble was reported; its end will be
  size_t keptWritten_ = 0;    // events written late since the trouble began
  size_t givenUp_ = 0;        // events lost to the limit since then
};

}  // namespace korval::kernel
