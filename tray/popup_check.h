// The pop-up check of each tick: "LastEvent.Txt" of the data root, looked at
// again whenever it changed since the last look. The first look after start-up
// is only remembered; each later look whose last line differs from the one
// before gives one pop-up with that line's UPS name and event text, so events
// that arrive between two ticks show only the newest.
#pragma once

#include <optional>
#include <string>

#include "tray/file_stamp.h"

namespace korval::tray {

struct PopupEvent {
  std::string name;  // the UPS name
  std::string text;  // the event text
};

class PopupCheck {
 public:
  // LastEventAge at start-up: the stamp of the monthly file (or none).
  explicit PopupCheck(FileStamp lastEventAge = {}) : lastEventAge_(lastEventAge) {}

  // One look at dataRoot's "LastEvent.Txt". A file that is missing or has not
  // changed is not read; one that cannot be read now is tried again next time.
  std::optional<PopupEvent> Check(const std::string& dataRoot);

  const FileStamp& LastEventAge() const { return lastEventAge_; }
  const std::string& LastEventLine() const { return lastEventLine_; }

 private:
  FileStamp lastEventAge_;
  std::string lastEventLine_;
  bool looked_ = false;
};

}  // namespace korval::tray
