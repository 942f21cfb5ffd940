// All files are opened, appended and closed for every event, under the
// suite's lock: other kernels of the data root append to the same
// "LastEvent.Txt" and journal, and the service rewrites "LastEvent.Txt". Each
// append is whole or absent (files::LockedFile::Append cuts a short one back),
// so what a full disk refuses is kept here and written again later instead of
// leaving half a line that the next event would be glued to.
#include "kernel/event_recorder.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/platform/files.h"

namespace korval::kernel {
namespace {

std::string Reason(const std::string& path) {
  const int error = errno;
  if (error == EWOULDBLOCK || error == 0)
    return "cannot write \"" + path + "\" (locked by another program or cannot be opened)";
  return "cannot write \"" + path + "\": " + std::strerror(error);
}

}  // namespace

EventRecorder::EventRecorder(std::string dataRoot, std::string groupDirectory,
                             std::string separator, const KernelTexts& texts, const Clock& clock,
                             uint16_t group, Reporter report)
    : dataRoot_(std::move(dataRoot)),
      groupDirectory_(std::move(groupDirectory)),
      separator_(std::move(separator)),
      texts_(texts),
      clock_(clock),
      group_(group),
      report_(std::move(report)) {}

bool EventRecorder::RecordEvent(uint8_t code, size_t device, const std::string& deviceName,
                                const std::string& address) {
  const DateTime now = clock_.Now();
  const std::string& text = texts_.EventText(code);
  KeptEvent event;
  event.lastEventLine = LastEventLine(now, deviceName, text) + "\r\n";
  event.monthlyLogName = FormatYyyyMm(now) + ".CSV";
  event.monthlyLine = MonthlyLogLine(now, deviceName, text, separator_);
  event.record = MakeJournalRecord(now, group_, static_cast<int>(device) + 1, address, deviceName,
                                   code, text);
  if (kept_.size() >= kKeptEventLimit) {
    kept_.pop_front();
    ++givenUp_;
  }
  kept_.push_back(std::move(event));
  return Flush();
}

void EventRecorder::Write(KeptEvent& event, Blocked& blocked, std::string* trouble) {
  const auto failed = [&](const std::string& path) {
    if (trouble->empty())
      *trouble = Reason(path);
  };
  const bool lastEventDue = !event.lastEventDone && !blocked.lastEvent;
  const bool journalDue = !event.journalDone && !blocked.journal;
  if (lastEventDue || journalDue) {
    const std::string path = files::Resolve(dataRoot_, kLastEventFileName);
    files::LockedFile lastEvent(path, files::LockedFile::Mode::Append, true);
    if (lastEventDue) {
      event.lastEventDone = lastEvent.ok() && lastEvent.Append(event.lastEventLine);
      if (!event.lastEventDone)
        failed(path);
    }
    // Still under the lock of "LastEvent.Txt" (when it could be had): whoever
    // sees the line there finds the record in the journal.
    if (journalDue) {
      event.journalDone = AppendJournalRecord(dataRoot_, event.record);
      if (!event.journalDone)
        failed(dataRoot_ + kJournalFolderName + "/");
    }
  }
  if (!event.monthlyDone && !blocked.monthly) {
    const std::string path = files::Resolve(groupDirectory_, event.monthlyLogName);
    event.monthlyDone = files::AppendLine(path, event.monthlyLine);
    if (!event.monthlyDone)
      failed(path);
  }
  blocked.lastEvent |= !event.lastEventDone;
  blocked.journal |= !event.journalDone;
  blocked.monthly |= !event.monthlyDone;
}

bool EventRecorder::Flush() {
  // In order within each file: a later line never overtakes one that waits.
  Blocked blocked;
  std::string trouble;
  for (KeptEvent& event : kept_) {
    if (blocked.lastEvent && blocked.journal && blocked.monthly)
      break;
    Write(event, blocked, &trouble);
  }
  while (!kept_.empty() && kept_.front().lastEventDone && kept_.front().journalDone &&
         kept_.front().monthlyDone) {
    kept_.pop_front();
    if (troubled_)
      ++keptWritten_;
  }
  if (!kept_.empty()) {
    if (!troubled_ && report_) {
      report_(trouble + "; events are kept in memory (at most " +
              std::to_string(kKeptEventLimit) + ") and written when writing works again");
    }
    troubled_ = true;
    return false;
  }
  if (troubled_ && report_) {
    std::string message = "events are written again: " + std::to_string(keptWritten_) +
                          " kept events written late";
    if (givenUp_ > 0)
      message += ", " + std::to_string(givenUp_) + " older events lost (more than " +
                 std::to_string(kKeptEventLimit) + " were waiting)";
    report_(message);
  }
  troubled_ = false;
  keptWritten_ = 0;
  givenUp_ = 0;
  return true;
}

}  // namespace korval::kernel
