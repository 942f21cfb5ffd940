// The service's one event recorder, for what happens to a group as a whole
// (its kernel stopped, runs again, does not tick). Such an event is recorded
// as the kernels record theirs, so that everyone who watches events is told:
// a journal record with device 0, address "" and name "Group 7004", and a line
// of the same form in "LastEvent.Txt" and in the group's monthly event log,
// in the language the group's kernel uses. The lines are appended under the
// lock that the kernels' recorders take, with its bounded wait; what the lock
// or a full disk refuses is kept in order and appended on a later tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "common/base/clock.h"
#include "common/formats/event_journal.h"

namespace korval::service {

// Events kept while they cannot be written; beyond, the oldest are given up.
inline constexpr size_t kKeptGroupEventLimit = 200;

// "Group 7004": the name that a group's events carry.
std::string GroupEventName(uint16_t group);

class GroupEvents {
 public:
  using Reporter = std::function<void(std::string_view)>;
  GroupEvents(std::string programFolder, std::string dataRoot, char listSeparator,
              uint16_t systemLanguageId, const Clock& clock, Reporter report);

  // Records event code (one of the group events) of group now: its text from
  // the language file with "%1" the group port and "%2" status, or fallback
  // when the language file has none. True when nothing is left waiting.
  bool Record(uint16_t group, int code, const std::string& status, const std::string& fallback);
  // Writes what is kept; each tick. True when nothing is left waiting.
  bool Flush();
  size_t Waiting() const { return kept_.size(); }

 private:
  struct Kept {
    std::string lastEventLine;
    std::string monthlyPath;
    std::string monthlyLine;
    JournalRecord record;
    bool lastEventDone = false;
    bool journalDone = false;
    bool monthlyDone = false;
  };
  std::string Text(uint16_t group, int code, const std::string& status,
                   const std::string& fallback) const;

  std::string programFolder_;
  std::string dataRoot_;
  std::string separator_;
  uint16_t systemLanguageId_;
  const Clock& clock_;
  Reporter report_;
  std::deque<Kept> kept_;
  bool troubled_ = false;
};

}  // namespace korval::service
