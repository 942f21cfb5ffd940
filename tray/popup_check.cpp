#include "tray/popup_check.h"

#include "common/formats/event_line.h"
#include "common/platform/files.h"

namespace korval::tray {

std::string PopupText(const std::string& newestText, size_t count) {
  if (count <= 1)
    return newestText;
  return newestText + " (" + std::to_string(count) + " new events)";
}

std::optional<PopupEvent> PopupCheck::Check(const std::string& dataRoot) {
  // The old file's look goes on beside the journal, so that its state is
  // current whichever of the two tells.
  std::optional<PopupEvent> fromFile = CheckLastEventFile(dataRoot);
  if (!journalLooked_) {
    journalAt_ = JournalEnd(dataRoot);
    journalLooked_ = true;
    return std::nullopt;
  }
  // Bounded per look; what is left is counted at the next tick.
  constexpr size_t kMostPerLook = 100000;
  const JournalRead read = ReadJournal(dataRoot, journalAt_, kMostPerLook);
  journalAt_ = read.next;
  if (read.next.file.empty()) {
    return fromFile;  // no journal (yet)
  }
  if (read.records.empty()) {
    return std::nullopt;
  }
  const JournalRecord& newest = read.records.back();
  return PopupEvent{newest.name, PopupText(newest.text, read.records.size()),
                    read.records.size()};
}

std::optional<PopupEvent> PopupCheck::CheckLastEventFile(const std::string& dataRoot) {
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
