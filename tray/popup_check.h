// The pop-up check of each tick. Where the data root has an event journal,
// the records appended since the last look give one pop-up: the newest
// event's UPS name and text, with the count when there were several, so a
// burst is neither dropped nor shown line by line. Without a journal (kernels
// that write none) it is "LastEvent.Txt", looked at again whenever it changed
// since the last look: a last line that differs from the one before gives one
// pop-up with that line's name and text. The first look after start-up is
// only remembered, in both.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/formats/event_journal.h"
#include "tray/file_stamp.h"

namespace korval::tray {

struct PopupEvent {
  std::string name;  // the UPS name of the newest event
  std::string text;  // its event text, with the count when there were several
  size_t count = 1;  // events since the last pop-up
};

// The text of a pop-up for count events whose newest has newestText.
std::string PopupText(const std::string& newestText, size_t count);

class PopupCheck {
 public:
  // LastEventAge at start-up: the stamp of the monthly file (or none).
  explicit PopupCheck(FileStamp lastEventAge = {}) : lastEventAge_(lastEventAge) {}

  // One look at dataRoot's journal and "LastEvent.Txt". A file that is
  // missing or has not changed is not read; one that cannot be read now is
  // tried again next time.
  std::optional<PopupEvent> Check(const std::string& dataRoot);

  const FileStamp& LastEventAge() const { return lastEventAge_; }
  const std::string& LastEventLine() const { return lastEventLine_; }

 private:
  std::optional<PopupEvent> CheckLastEventFile(const std::string& dataRoot);

  FileStamp lastEventAge_;
  std::string lastEventLine_;
  bool looked_ = false;
  JournalPosition journalAt_;
  bool journalLooked_ = false;
};

}  // namespace korval::tray
