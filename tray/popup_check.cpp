#include "tray/popup_check.h"

#include "common/event_line.h"
#include "common/files.h"

namespace korval::tray {

std::optional<PopupEvent> PopupCheck::Check(const std::string& dataRoot) {
  const std::string path = files::Resolve(dataRoot, kLastEventFileName);
  // The stamp is taken before the read: a line appended in between changes
  // the file again, so the next look reads it.
  const auto stamp = StampOf(path);
  if (!stamp || *stamp == lastEventAge_) {
    return std::nullopt;
  }
  const auto lines = files::ReadLines(path);
  if (!lines) {
    return std::nullopt;
  }
  // An empty file has an empty last line.
  const std::string line = lines->empty() ? std::string() : lines->back();
  std::optional<PopupEvent> event;
  // Whether this is the first look is kept apart from the line, so that an
  // event after an emptied file still pops up.
  if (looked_ && !line.empty() && line != lastEventLine_) {
    EventLineParts parts = SplitEventLine(line);
    event = PopupEvent{std::move(parts.name), std::move(parts.text)};
  }
  looked_ = true;
  lastEventAge_ = *stamp;
  lastEventLine_ = line;
  return event;
}

}  // namespace korval::tray
