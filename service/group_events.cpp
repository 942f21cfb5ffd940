/*
 * Writes each group event to three places: LastEvent.Txt, the journal and the group's monthly log.
 * Record builds all three outputs from one clock reading, queues them as one entry in kept_ and
 * runs Flush, which walks the queue from the oldest entry on. Each entry has one done flag per
 * output, so a failed append is tried again alone and the outputs already written are not
 * repeated. Flush also works without a new event, which is how waiting entries get out on a later
 * tick.
 */
#include "service/group_events.h"

#include "common/formats/data_root.h"
#include "common/formats/event_line.h"
#include "common/formats/language.h"
#include "common/model/event_codes.h"
#include "common/platform/files.h"

namespace korval::service {
namespace {

// The search goes on behind the inserted value, so a value that contains the mark is not replaced
// again and the loop ends.
void ReplaceAll(std::string& text, std::string_view mark, const std::string& value) {
  for (size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + value.size()))
    text.replace(at, mark.size(), value);
}

}  // namespace

std::string GroupEventName(uint16_t group) {
  return "Group " + std::to_string(group);
}

GroupEvents::GroupEvents(std::string programFolder, std::string dataRoot, char listSeparator,
                         uint16_t systemLanguageId, const Clock& clock, Reporter report)
    : programFolder_(std::move(programFolder)),
      dataRoot_(std::move(dataRoot)),
      separator_(1, listSeparator),
      systemLanguageId_(systemLanguageId),
      clock_(clock),
      report_(std::move(report)) {}

std::string GroupEvents::Text(uint16_t group, int code, const std::string& status,
                              const std::string& fallback) const {
  // Read at each event: the language is the one the group's kernel chose at
  // its start from the same settings, and events of a group are rare.
  const EventCodeInfo* info = FindEventCode(code);
  if (info == nullptr || info->languageKey == nullptr)
    return fallback;
  const LanguageFile file =
      LoadChosenLanguage(programFolder_, dataRoot_, systemLanguageId_, kKernelLanguages);
  std::string text = file.Get(info->languageKey);
  if (text.empty())
    return fallback;
  // The status goes in first: a "%1" inside it stays as it is.
  ReplaceAll(text, "%1", "\x01");
  ReplaceAll(text, "%2", status);
  // The \x01 held the group's place meanwhile: with group 7004 and status "%1", the text "%1: %2"
  // becomes "7004: %1".
  ReplaceAll(text, "\x01", std::to_string(group));
  return text;
}

bool GroupEvents::Record(uint16_t group, int code, const std::string& status,
                         const std::string& fallback) {
  const DateTime now = clock_.Now();
  const std::string name = GroupEventName(group);
  const std::string text = Text(group, code, status, fallback);
  Kept event;
  event.lastEventLine = LastEventLine(now, name, text) + "\r\n";
  const std::string groupFolder = dataRoot_ + std::to_string(group) + "/";
  // The path is fixed now, so an event that waits past the end of the month still goes into the
  // log of the month it happened in.
  event.monthlyPath = files::Resolve(groupFolder, FormatYyyyMm(now) + ".CSV");
  event.monthlyLine = MonthlyLogLine(now, name, text, separator_);
  event.record = MakeJournalRecord(now, group, 0, "", name, code, text);
  // Making room before the push keeps the queue at 200 entries or fewer; the entry given up loses
  // the outputs it still had due.
  if (kept_.size() >= kKeptGroupEventLimit)
    kept_.pop_front();
  kept_.push_back(std::move(event));
  return Flush();
}

bool GroupEvents::Flush() {
  // Each file in order: a later line never overtakes one that waits there.
  bool lastEventBlocked = false, journalBlocked = false, monthlyBlocked = false;
  std::string trouble;
  const auto failed = [&](const std::string& what) {
    if (trouble.empty())
      trouble = "cannot write \"" + what + "\"";
  };
  for (Kept& event : kept_) {
    const bool lastEventDue = !event.lastEventDone && !lastEventBlocked;
    const bool journalDue = !event.journalDone && !journalBlocked;
    // The file is opened even when only the journal is due, because the record is appended while
    // this lock object lives.
    if (lastEventDue || journalDue) {
      const std::string path = files::Resolve(dataRoot_, kLastEventFileName);
      files::LockedFile lastEvent(path, files::LockedFile::Mode::Append, true);
      if (lastEventDue) {
        event.lastEventDone = lastEvent.ok() && lastEvent.Append(event.lastEventLine);
        if (!event.lastEventDone)
          failed(path);
      }
      // Under the same lock, as the kernels do: whoever sees the line finds
      // the record in the journal.
      if (journalDue) {
        event.journalDone = AppendJournalRecord(dataRoot_, event.record);
        if (!event.journalDone)
          failed(dataRoot_ + kJournalFolderName + "/");
      }
    }
    if (!event.monthlyDone && !monthlyBlocked) {
      const size_t slash = event.monthlyPath.rfind('/');
      const std::string folder = event.monthlyPath.substr(0, slash + 1);
      if (!files::IsDirectory(folder))
        files::MakeDirectory(folder);  // the kernel makes it too, at its start
      event.monthlyDone = files::AppendLine(event.monthlyPath, event.monthlyLine);
      if (!event.monthlyDone)
        failed(event.monthlyPath);
    }
    // A failure holds back only its own output. If the first event's record fails but its line is
    // written, the second event still gets its line, and its record waits behind the first.
    lastEventBlocked |= !event.lastEventDone;
    journalBlocked |= !event.journalDone;
    monthlyBlocked |= !event.monthlyDone;
  }
  // Each output is written in queue order, so finished events can only stand at the front.
  while (!kept_.empty() && kept_.front().lastEventDone && kept_.front().journalDone &&
         kept_.front().monthlyDone)
    kept_.pop_front();
  if (!kept_.empty()) {
    // Reported only when the state changes, so a disk that stays full does not fill the log every
    // tick.
    if (!troubled_ && report_)
      report_("A group's event is kept: " + trouble + "; it is written when writing works again");
    troubled_ = true;
    return false;
  }
  if (troubled_ && report_)
    report_("The kept events of the groups are written");
  troubled_ = false;
  return true;
}

}  // namespace korval::service
