// When the next mail goes and what it holds, on a steady time that the test
// moves by hand.
#include "service/mail_queue.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace korval::service {
namespace {

using namespace std::chrono_literals;

// The tests take the part of the mailer: they Add records, ask Due, Take a digest and then answer
// it with Delivered, Failed or Refused. A taken digest stays in flight until that answer, and the
// answer sets the time of the next one. Two clocks are kept apart: now_ decides when something is
// due, while the time text of a record only shows up in the rows. Record fills the other fields
// from the device and code, so equal arguments make the same condition.
JournalRecord Record(int device, int code, const std::string& time = "2026-12-19T10:00:00+01:00",
                     uint16_t group = 7001) {
  JournalRecord record;
  record.time = time;
  record.group = group;
  record.device = device;
  record.address = "10.0.0." + std::to_string(device);
  record.name = "UPS " + std::to_string(device);
  record.code = code;
  record.text = "event " + std::to_string(code);
  return record;
}

class MailQueueTest : public ::testing::Test {
 protected:
  // Each record is put 100 bytes after the one before, so an offset tells which record
  // OldestUntold means: 0 is the first added, 100 the second.
  void Add(int device, int code, const std::string& time = "2026-12-19T10:00:00+01:00") {
    queue_.Add(Record(device, code, time), JournalCursor{{"202612.jsonl", offset_}, 0}, now_);
    offset_ += 100;
  }
  // Keeps the order of the rows, so comparing the result also checks the order in the mail.
  std::vector<int> DevicesOf(const MailDigest& digest) {
    std::vector<int> devices;
    for (const auto& row : digest.rows)
      devices.push_back(row.device);
    return devices;
  }

  SteadyTime now_{std::chrono::hours(5)};
  uint64_t offset_ = 0;
  MailQueue queue_;
};

TEST_F(MailQueueTest, TheFirstEventGoesAtOnceAndTheRestWaitForTheDigestPause) {
  EXPECT_FALSE(queue_.Due(now_)) << "nothing waits";
  Add(1, 3);
  ASSERT_TRUE(queue_.Due(now_)) << "the first event after a quiet spell";
  // From here the mail is in flight, and nothing else is due until it is answered.
  MailDigest first = queue_.Take(now_, 1);
  EXPECT_EQ(DevicesOf(first), std::vector<int>{1});

  // During the send and for DigestSeconds after it, events gather.
  Add(2, 3);
  EXPECT_FALSE(queue_.Due(now_)) << "one mail at a time";
  now_ += 2s;
  queue_.Delivered(now_);
  Add(3, 3);
  // The pause of 10 s counts from Delivered, not from Take: not due after 9 s, due after 10 s.
  now_ += 9s;
  EXPECT_FALSE(queue_.Due(now_));
  now_ += 1s;
  ASSERT_TRUE(queue_.Due(now_));
  MailDigest second = queue_.Take(now_, 2);
  EXPECT_EQ(DevicesOf(second), (std::vector<int>{2, 3})) << "oldest first";
  queue_.Delivered(now_);

  now_ += 30s;
  Add(4, 3);
  EXPECT_TRUE(queue_.Due(now_)) << "a quiet spell again: at once";
}

TEST_F(MailQueueTest, AStandingConditionIsMailedOnceAndThenAsOneCountedRowAfterRepeatMinutes) {
  Add(1, 20, "2026-12-19T10:00:00+01:00");
  queue_.Take(now_, 1);
  queue_.Delivered(now_);
  // Eleven repeats, at 5, 10 and so on up to 55 s after the mail.
  for (int second = 5; second <= 55; second += 5) {
    now_ += 5s;
    char time[32];
    std::snprintf(time, sizeof time, "2026-12-19T10:00:%02d+01:00", second);
    Add(1, 20, time);
  }
  Add(2, 20);  // another UPS with the same code is an event of its own
  now_ += 10s;
  ASSERT_TRUE(queue_.Due(now_));
  EXPECT_EQ(DevicesOf(queue_.Take(now_, 2)), std::vector<int>{2});
  queue_.Delivered(now_);
  EXPECT_EQ(queue_.OldestUntold(), std::nullopt) << "repeats within the pause count as told";

  // The mail went at 0 s and it is now 65 s; 57 minutes more make 3485 s, short of the 3600 s, and
  // the 2 minutes after that reach 3605 s.
  now_ += 57min;
  queue_.Tick(now_);
  EXPECT_FALSE(queue_.Due(now_)) << "within RepeatMinutes of its mail";
  now_ += 2min;
  // Tick is what turns the repeats held back into a row once their pause is over.
  queue_.Tick(now_);
  ASSERT_TRUE(queue_.Due(now_));
  const MailDigest summary = queue_.Take(now_, 3);
  ASSERT_EQ(summary.rows.size(), 1u);
  // The first event is not counted again, as its own mail told of it.
  EXPECT_EQ(summary.rows[0].count, 11);
  EXPECT_EQ(summary.rows[0].firstTime, "2026-12-19T10:00:05+01:00");
  EXPECT_EQ(summary.rows[0].lastTime, "2026-12-19T10:00:55+01:00");
}

TEST_F(MailQueueTest, TheSameConditionWhileItWaitsJoinsItsRow) {
  Add(1, 3);
  queue_.Take(now_, 1);
  Add(2, 20, "2026-12-19T10:00:01+01:00");
  Add(2, 20, "2026-12-19T10:00:02+01:00");
  Add(3, 4);
  queue_.Delivered(now_);
  now_ += 10s;
  const MailDigest digest = queue_.Take(now_, 2);
  ASSERT_EQ(digest.rows.size(), 2u);
  EXPECT_EQ(digest.rows[0].count, 2);
  EXPECT_EQ(digest.rows[0].lastTime, "2026-12-19T10:00:02+01:00");
  // Waiting counts events rather than rows, and those of the mail in flight too: two of device 2
  // and one of device 3.
  EXPECT_EQ(queue_.Waiting(), 3u);
}

TEST_F(MailQueueTest, OnlySelectedCodesAreQueued) {
  // The fields are the selected codes, the digest pause, the repeat pause and the most rows the
  // queue holds.
  queue_.SetRules(MailRules{{3, 4}, 10s, 60min, 10000});
  queue_.Add(Record(1, 1), {}, now_);
  queue_.Add(Record(1, 2), {}, now_);
  EXPECT_FALSE(queue_.Due(now_));
  queue_.Add(Record(1, 3), {}, now_);
  EXPECT_EQ(queue_.Waiting(), 1u);
}

TEST_F(MailQueueTest, TransientFailuresBackOffAndPutTheRowsBackInFront) {
  Add(1, 3);
  queue_.Take(now_, 1);
  Add(2, 3);
  // Never parked for long: after 30 s every 2 min, however many in a row.
  const std::chrono::seconds pauses[] = {30s, 120s, 120s, 120s, 120s};
  for (auto pause : pauses) {
    SCOPED_TRACE(pause.count());
    // Each round ends with a Take, so there is a mail in flight for this call to fail.
    queue_.Failed(now_);
    EXPECT_FALSE(queue_.Due(now_ + pause - 1s));
    now_ += pause;
    ASSERT_TRUE(queue_.Due(now_));
    EXPECT_EQ(DevicesOf(queue_.Take(now_, 2)), (std::vector<int>{1, 2}));
  }
  // The failures have not moved the position on, so a restart would still find the first record.
  EXPECT_EQ(queue_.OldestUntold()->position.offset, 0u);
  queue_.Delivered(now_);
  EXPECT_EQ(queue_.FailuresInRow(), 0);
  EXPECT_EQ(queue_.OldestUntold(), std::nullopt);
}

TEST_F(MailQueueTest, ANewEventBringsTheRetryTo30sOncePerPause) {
  Add(1, 3);
  queue_.Take(now_, 1);
  queue_.Failed(now_);
  now_ += 30s;
  queue_.Take(now_, 2);
  queue_.Failed(now_);  // the second failure: 2 min
  now_ += 10s;
  Add(2, 3);
  // The second failure had set the retry to 120 s, of which 110 s were left; the new event cuts
  // them to 30 s.
  EXPECT_EQ(*queue_.RetryAt(), now_ + 30s) << "the new event waits at most 30 s";
  now_ += 5s;
  Add(3, 3);
  Add(2, 3);
  EXPECT_EQ(*queue_.RetryAt(), now_ + 25s) << "once per pause: later events do not push it on";
  now_ += 25s;
  ASSERT_TRUE(queue_.Due(now_));
  EXPECT_EQ(DevicesOf(queue_.Take(now_, 3)), (std::vector<int>{1, 2, 3}));
  queue_.Failed(now_);
  now_ += 100s;
  Add(4, 3);
  // The third failure set 120 s, and 100 s have passed. Moving to 30 s from now would delay the
  // retry.
  EXPECT_EQ(*queue_.RetryAt(), now_ + 20s) << "a retry nearer than 30 s stays";

  // A success starts the back-off from 30 s again.
  now_ += 20s;
  queue_.Take(now_, 4);
  queue_.Delivered(now_);
  // Lets the digest pause pass, so that the next event can be taken at once.
  now_ += 10s;
  Add(5, 3);
  queue_.Take(now_, 5);
  queue_.Failed(now_);
  EXPECT_EQ(*queue_.RetryAt(), now_ + 30s);
}

TEST_F(MailQueueTest, ARefusedMailIsNotTriedAgain) {
  Add(1, 3);
  queue_.Take(now_, 1);
  queue_.Refused(now_);
  EXPECT_EQ(queue_.Waiting(), 0u);
  now_ += 1h;
  EXPECT_FALSE(queue_.Due(now_));
}

TEST_F(MailQueueTest, AFullQueueCountsTheRestAndTheNextMailSumsThemUp) {
  // With room for three rows, devices 4 and 5 are only counted: Waiting gives 3 + 2 = 5.
  queue_.SetRules(MailRules{{}, 10s, 60min, 3});
  for (int device = 1; device <= 5; ++device)
    Add(device, 3);
  EXPECT_EQ(queue_.Overflow(), 2u);
  EXPECT_EQ(queue_.Waiting(), 5u);
  const MailDigest digest = queue_.Take(now_, 1);
  EXPECT_EQ(digest.rows.size(), 3u);
  EXPECT_EQ(digest.overflow, 2u);
  queue_.Failed(now_);
  EXPECT_EQ(queue_.Overflow(), 2u) << "a failed mail keeps the count";
  now_ += 30s;
  EXPECT_EQ(queue_.Take(now_, 2).overflow, 2u);
  queue_.Delivered(now_);
  EXPECT_EQ(queue_.Overflow(), 0u);
}

TEST_F(MailQueueTest, TheOldestUntoldRecordIsTheFirstOfTheMailInFlight) {
  Add(1, 3);  // offset 0
  queue_.Take(now_, 1);
  Add(2, 3);  // offset 100
  EXPECT_EQ(queue_.OldestUntold()->position.offset, 0u);
  queue_.Delivered(now_);
  // Once the first mail is told, the position moves to the record that came during the send.
  EXPECT_EQ(queue_.OldestUntold()->position.offset, 100u);
}

}  // namespace
}  // namespace korval::service
