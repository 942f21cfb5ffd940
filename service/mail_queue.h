// The events that wait for a mail, and when the next mail goes. Every record
// of the journal whose code is selected comes here in order; the first after
// a quiet spell is due at once, those that come while a mail is on its way or
// within DigestSeconds after it go together into the next one. A standing
// condition (the same code of the same UPS again) is mailed at its first
// occurrence and then at most every RepeatMinutes, as one row with its count.
// A failed send that may work later puts its rows back in front and waits
// (30 s, then every 2 min); a new event while it waits brings the next try
// to at most 30 s away, once per pause, so that alert mail is never parked
// for long behind a server that was down. A refused one is not tried again.
//
// The queue also says where in the journal the oldest event not yet told
// lies, which the service keeps on disk so that a restart resumes there.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "common/base/clock.h"
#include "common/formats/event_journal.h"
#include "common/formats/mail_handover.h"

namespace korval::service {

// A record of the journal: the one `skip` records after position.
struct JournalCursor {
  JournalPosition position;
  uint64_t skip = 0;
  bool operator==(const JournalCursor&) const = default;
};

struct MailRules {
  std::set<int> events;  // the codes that are mailed; empty: all
  std::chrono::seconds digest{10};
  std::chrono::minutes repeat{60};
  size_t limit = 10000;  // rows that may wait

  bool Selected(int code) const { return events.empty() || events.count(code) > 0; }
};

// The pauses after the first and every later failure in a row.
inline constexpr std::chrono::seconds kRetryPauses[] = {std::chrono::seconds(30),
                                                        std::chrono::minutes(2)};
// A new event while a retry waits: the next try comes at most this far away.
inline constexpr std::chrono::seconds kRetryOnNewEvent{30};

class MailQueue {
 public:
  explicit MailQueue(MailRules rules = {}) : rules_(std::move(rules)) {}
  void SetRules(MailRules rules) { rules_ = std::move(rules); }
  const MailRules& Rules() const { return rules_; }

  // One record of the journal, read at `at`; false when its code is not mailed.
  bool Add(const JournalRecord& record, const JournalCursor& at, SteadyTime now);
  // Moves the standing conditions whose repeat pause ended into the queue.
  void Tick(SteadyTime now);
  // True when a digest should be handed over now.
  bool Due(SteadyTime now) const;
  // The rows that go into the next mail; they are in flight until one of the
  // three below.
  MailDigest Take(SteadyTime now, uint64_t id);
  // Accepted for at least one recipient.
  void Delivered(SteadyTime now);
  // Refused for good: told in the log, never tried again.
  void Refused(SteadyTime now);
  // May work later: the rows go back in front, the next try waits.
  void Failed(SteadyTime now);

  bool InFlight() const { return !inFlight_.empty() || inFlightOverflow_ > 0; }
  // Events that wait, those in flight included.
  uint64_t Waiting() const;
  uint64_t Overflow() const { return overflow_ + inFlightOverflow_; }
  std::optional<SteadyTime> RetryAt() const { return retryAt_; }
  int FailuresInRow() const { return failures_; }
  // The oldest record that waits or is in flight; nullopt when every record
  // added so far has been told.
  std::optional<JournalCursor> OldestUntold() const;

 private:
  using Key = std::tuple<uint16_t, int, int>;  // group, device, code
  struct Row {
    DigestRow row;
    std::optional<JournalCursor> start;  // none for a repeat summary (already told)
  };
  struct Standing {
    DigestRow row;
    int64_t count = 0;  // occurrences since the last mail that named it
  };
  static Key KeyOf(const DigestRow& row) { return {row.group, row.device, row.code}; }
  void Settled(SteadyTime now);
  void NewEventWhileWaiting(SteadyTime now);

  MailRules rules_;
  std::deque<Row> queue_;
  std::deque<Row> inFlight_;
  uint64_t overflow_ = 0;
  uint64_t inFlightOverflow_ = 0;
  std::map<Key, SteadyTime> lastMailed_;
  std::map<Key, Standing> standing_;
  std::optional<SteadyTime> lastSendEnd_;
  std::optional<SteadyTime> retryAt_;
  bool retryShortened_ = false;  // in this pause already
  int failures_ = 0;
};

}  // namespace korval::service
