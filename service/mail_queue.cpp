/*
 * Merges journal records into rows by group, device and code and moves them through three places:
 * standing_ for repeats held back, queue_ for rows that wait, inFlight_ for the digest being sent.
 * Add and Tick fill the queue, Due says when a digest may go, and Take empties the queue into
 * inFlight_. Delivered, Refused or Failed must follow each Take that handed something over, as Due
 * stays false until then. The caller passes in the time.
 */
#include "service/mail_queue.h"

#include <algorithm>

namespace korval::service {

bool MailQueue::Add(const JournalRecord& record, const JournalCursor& at, SteadyTime now) {
  if (!rules_.Selected(record.code))
    return false;
  DigestRow row{record.time, record.time,  1,           record.group, record.device,
                record.address, record.name, record.code, record.text};
  const Key key = KeyOf(row);
  // The same condition still waiting: one row more often.
  for (Row& waiting : queue_) {
    // Merging comes before the limit test below, so a repeat of a waiting condition is still
    // counted in its row when the queue is full.
    if (KeyOf(waiting.row) == key) {
      ++waiting.row.count;
      waiting.row.lastTime = record.time;
      NewEventWhileWaiting(now);
      return true;
    }
  }
  const auto mailed = lastMailed_.find(key);
  if (mailed != lastMailed_.end() && now < mailed->second + rules_.repeat) {
    Standing& standing = standing_[key];
    // The first repeat held back sets the row, later ones renew only lastTime and text. The number
    // grows in standing.count until Tick copies it into the row.
    if (standing.count == 0) {
      standing.row = row;
    } else {
      standing.row.lastTime = record.time;
      standing.row.text = record.text;
    }
    ++standing.count;
    return true;
  }
  if (queue_.size() >= rules_.limit) {
    ++overflow_;
    NewEventWhileWaiting(now);
    return true;
  }
  queue_.push_back({std::move(row), at});
  NewEventWhileWaiting(now);
  return true;
}

void MailQueue::NewEventWhileWaiting(SteadyTime now) {
  // Only a retry that waits is brought forward, and only once per pause: a
  // stream of events does not turn the back-off into a try every 30 s.
  if (!retryAt_ || retryShortened_ || InFlight())
    return;
  retryShortened_ = true;
  // With 120 s to go, an event 10 s into the pause moves the try to second 40; a try already
  // nearer than 30 s keeps its time.
  retryAt_ = std::min(*retryAt_, now + kRetryOnNewEvent);
}

void MailQueue::Tick(SteadyTime now) {
  for (auto it = standing_.begin(); it != standing_.end();) {
    const auto mailed = lastMailed_.find(it->first);
    if (mailed != lastMailed_.end() && now < mailed->second + rules_.repeat) {
      ++it;
      continue;
    }
    DigestRow row = it->second.row;
    row.count = it->second.count;
    if (queue_.size() < rules_.limit)
      queue_.push_back({std::move(row), std::nullopt});
    else
      overflow_ += static_cast<uint64_t>(row.count);
    it = standing_.erase(it);
  }
}

bool MailQueue::Due(SteadyTime now) const {
  if (InFlight() || (queue_.empty() && overflow_ == 0))
    return false;
  // A planned retry replaces the digest spacing as the test.
  if (retryAt_)
    return now >= *retryAt_;
  return !lastSendEnd_ || now >= *lastSendEnd_ + rules_.digest;
}

MailDigest MailQueue::Take(SteadyTime now, uint64_t id) {
  MailDigest digest;
  digest.id = id;
  digest.overflow = overflow_;
  inFlightOverflow_ = overflow_;
  overflow_ = 0;
  inFlight_ = std::move(queue_);
  queue_.clear();
  for (const Row& row : inFlight_) {
    digest.rows.push_back(row.row);
    // The repeat pause counts from the handover, not from the delivery.
    lastMailed_[KeyOf(row.row)] = now;
  }
  return digest;
}

void MailQueue::Settled(SteadyTime now) {
  inFlight_.clear();
  inFlightOverflow_ = 0;
  lastSendEnd_ = now;
  retryAt_.reset();
  retryShortened_ = false;
  failures_ = 0;
}

void MailQueue::Delivered(SteadyTime now) {
  Settled(now);
}

void MailQueue::Refused(SteadyTime now) {
  Settled(now);
}

void MailQueue::Failed(SteadyTime now) {
  // Back in front, in their order; a condition that came again meanwhile
  // joins its older row.
  std::deque<Row> rows = std::move(inFlight_);
  inFlight_.clear();
  for (Row& newer : queue_) {
    auto older = std::find_if(rows.begin(), rows.end(),
                              [&](const Row& row) { return KeyOf(row.row) == KeyOf(newer.row); });
    if (older == rows.end()) {
      rows.push_back(std::move(newer));
    } else {
      older->row.count += newer.row.count;
      older->row.lastTime = newer.row.lastTime;
      if (!older->start)
        older->start = newer.start;
    }
  }
  queue_ = std::move(rows);
  overflow_ += inFlightOverflow_;
  inFlightOverflow_ = 0;
  // No earlier failure picks 30 s, one picks 2 min, and five are capped at index 1, again 2 min.
  const size_t pause = std::min<size_t>(static_cast<size_t>(failures_), std::size(kRetryPauses) - 1);
  ++failures_;
  retryAt_ = now + kRetryPauses[pause];
  retryShortened_ = false;
  lastSendEnd_ = now;
}

uint64_t MailQueue::Waiting() const {
  uint64_t count = 0;
  for (const auto* rows : {&inFlight_, &queue_})
    for (const Row& row : *rows)
      count += static_cast<uint64_t>(row.row.count);
  return count + Overflow();
}

std::optional<JournalCursor> MailQueue::OldestUntold() const {
  // Rows in flight left the queue before the waiting ones, so they are searched first.
  for (const auto* rows : {&inFlight_, &queue_})
    for (const Row& row : *rows)
      if (row.start)
        return row.start;
  return std::nullopt;
}

}  // namespace korval::service
