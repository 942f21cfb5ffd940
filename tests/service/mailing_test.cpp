// The service's mail against a real journal and real hand-over files in a
// temporary data root; Herald and the notify command are recorded children
// that end when the test says, leaving the result a real Herald would.
#include "service/mailing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/formats/event_journal.h"
#include "common/formats/mail_handover.h"
#include "tests/support/temp_folder.h"
#include "tests/service/recording_system.h"

namespace korval::service {
namespace {

using namespace std::chrono_literals;
using testing::GetBytes;
using testing::PutBytes;
using testing::TempFolder;

// The notify command's input as "group|device|address|name|code|text|count"
// per event, joined by newlines; every event must carry its times.
std::string EventsOfNotifyInput(const std::string& input) {
  // Malformed input makes parse throw, which fails the calling test.
  const nlohmann::json events = nlohmann::json::parse(input);
  std::string out;
  for (const auto& event : events) {
    for (const char* key : {"time", "first", "last"})
      EXPECT_TRUE(event.contains(key) && event[key].is_string()) << key;
    if (!out.empty())
      out += "\n";
    // get<> throws when a field has another type, so the types are checked along with the values.
    out += std::to_string(event["group"].get<int>()) + "|" +
           std::to_string(event["device"].get<int>()) + "|" + event["address"].get<std::string>() +
           "|" + event["name"].get<std::string>() + "|" + std::to_string(event["code"].get<int>()) +
           "|" + event["text"].get<std::string>() + "|" + std::to_string(event["count"].get<int>());
  }
  return out;
}

// Plays everything around Mailing. Append writes a record to the real journal, JournalChanged or
// Tick lets Mailing read it, and system_ notes the Herald that would have run. The test then reads
// the digest file, lets HeraldEnds leave an answer, and calls Tick so that Mailing sees the end of
// the child. What Mailing logs lands in info_ and errors_.
class MailingTest : public ::testing::Test {
 protected:
  MailingTest() { std::filesystem::create_directory(programFolder_); }

  // Each object starts over the same data root, so destroying one and making another is a restart
  // of the service: only what is in the files carries over. system_ outlives both and keeps its
  // list of starts and running children.
  std::unique_ptr<Mailing> NewMailing() {
    return std::make_unique<Mailing>(
        system_, system_.clock, programFolder_, dataRoot_,
        [this](std::string_view line) { info_.emplace_back(line); },
        [this](std::string_view line) { errors_.emplace_back(line); });
  }
  void Append(int device, int code, int second = 0) {
    // The time is in days, so a second is 1/86400; the decimal point keeps the division from being
    // done in whole numbers, which would give 0.
    JournalRecord record = MakeJournalRecord(46010.4 + second / 86400.0, 7001, device,
                                             "10.0.0." + std::to_string(device),
                                             "UPS " + std::to_string(device), code,
                                             "event " + std::to_string(code));
    // In a helper, ASSERT leaves only the helper: the test goes on, though it is marked as failed.
    ASSERT_TRUE(AppendJournalRecord(dataRoot_, record));
  }
  MailSettings On(MailRules rules = {}) {
    MailSettings settings;
    settings.mailOn = true;
    settings.rules = std::move(rules);
    return settings;
  }
  std::optional<MailDigest> HandedOver() {
    const std::string text = GetBytes(dataRoot_ + kMailDigestFile);
    return ParseDigest(text);
  }
  std::vector<int> DevicesHandedOver() {
    // A digest that does not parse gives an empty list, so a comparison with devices fails instead
    // of throwing.
    std::vector<int> devices;
    if (auto digest = HandedOver())
      for (const auto& row : digest->rows)
        devices.push_back(row.device);
    return devices;
  }
  // What Herald does: answer the digest, drop it, end.
  void HeraldEnds(MailOutcome outcome, std::vector<RecipientResult> recipients = {},
                  int status = -1) {
    const pid_t pid = system_.Running("Herald");
    ASSERT_NE(pid, 0) << "no Herald runs";
    MailResult result;
    // The answer carries the id of the digest it belongs to, so this must be read before the file
    // is removed below. Without a digest, value() throws.
    result.id = HandedOver().value().id;
    result.outcome = outcome;
    // Every outcome but Sent gets this reply, which is why a permanent refusal is also logged with
    // "451 try later".
    result.reply = outcome == MailOutcome::Sent ? "250 Message accepted" : "451 try later";
    result.recipients = std::move(recipients);
    PutBytes(dataRoot_ + kMailResultFile, FormatResult(result));
    std::filesystem::remove(dataRoot_ + kMailDigestFile);
    // An explicit status wins; otherwise Sent ends with 0 and anything else with 1.
    system_.Exit(pid, status >= 0 ? status : outcome == MailOutcome::Sent ? 0 : 1);
  }
  // Counts the starts since the test began, over restarts of Mailing too. Argument "1" is a digest
  // and "0" the test mail.
  size_t HeraldStarts(const std::string& argument) {
    size_t count = 0;
    for (const auto& start : system_.started)
      if (start.program == programFolder_ + "Herald" && start.arguments == std::vector{argument})
        ++count;
    return count;
  }
  // Makes a single Tick at the end of the step, however long it is: 29 s is one call, not 29.
  void Advance(std::chrono::milliseconds step, Mailing& mailing) {
    system_.clock.Advance(step);
    mailing.Tick();
  }

  TempFolder base_;
  std::string programFolder_ = base_ / "bin/";
  std::string dataRoot_ = base_.path();
  RecordingSystem system_;
  std::vector<std::string> info_;
  std::vector<std::string> errors_;
};

TEST_F(MailingTest, BeginsAtTheJournalEndThenMailsEachRecordAndResumesAfterARestart) {
  // Written before any Mailing has run here, so no cursor file exists yet and the journal's end
  // becomes the starting point.
  Append(1, 3);
  auto mailing = NewMailing();
  mailing->Configure(On());
  EXPECT_EQ(HeraldStarts("1"), 0u) << "what was there at the very first start is not mailed";

  Append(2, 3);
  mailing->JournalChanged();
  ASSERT_EQ(HeraldStarts("1"), 1u) << "the first event goes at once";
  EXPECT_EQ(DevicesHandedOver(), std::vector<int>{2});
  HeraldEnds(MailOutcome::Sent, {{"a@example.org", 250, "250 OK"}});
  // The end of the child is noticed on a Tick; until then the send still counts as running.
  mailing->Tick();
  ASSERT_EQ(info_.size(), 1u);
  EXPECT_EQ(info_[0], "Mail sent: 1 event to a@example.org; server: 250 Message accepted");

  // The service stops; two events come meanwhile; the new one mails them.
  mailing.reset();
  // The seconds give the two records different times, which the check of firstTime below relies
  // on.
  Append(3, 3, 1);
  Append(4, 4, 2);
  mailing = NewMailing();
  mailing->Configure(On());
  // Configure alone picks up what was missed, without a call of JournalChanged.
  ASSERT_EQ(HeraldStarts("1"), 2u);
  const MailDigest digest = HandedOver().value();
  ASSERT_EQ(digest.rows.size(), 2u);
  EXPECT_EQ(digest.rows[0].device, 3);
  EXPECT_NE(digest.rows[0].firstTime, digest.rows[1].firstTime) << "each with its own time";
  EXPECT_TRUE(errors_.empty()) << errors_[0];
}

TEST_F(MailingTest, ARestartMidSendMailsThatDigestAgainButNothingOlder) {
  auto mailing = NewMailing();
  mailing->Configure(On());
  Append(1, 3);
  Append(2, 3);
  // Both records are in the journal before this call, so they share one digest.
  mailing->JournalChanged();
  ASSERT_EQ(DevicesHandedOver(), (std::vector<int>{1, 2}));
  // The service dies while Herald sends; Herald's mail goes through.
  mailing.reset();
  // No Mailing exists to see this answer, and the next one cannot count the digest as delivered.
  HeraldEnds(MailOutcome::Sent);
  Append(3, 3);
  mailing = NewMailing();
  mailing->Configure(On());
  // The saved position stays at the oldest record not known to be mailed. Moving it when Herald
  // starts would avoid the repeat but lose both events if the send had failed.
  EXPECT_EQ(DevicesHandedOver(), (std::vector<int>{1, 2, 3})) << "at least once: one repeat";
}

TEST_F(MailingTest, AHeraldThatEndsWithoutAResultIsLoggedAndItsEventsTriedAgainLater) {
  auto mailing = NewMailing();
  mailing->Configure(On());
  Append(1, 3);
  mailing->JournalChanged();
  // The child ends without touching any file: there is no result, and the digest is still in its
  // place.
  system_.Exit(system_.Running("Herald"), 143);
  mailing->Tick();
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0],
            "Herald ended before sending (exit status 143); 1 event stays queued, next try in 30 s");
  EXPECT_EQ(mailing->Queue().Waiting(), 1u);
  Advance(29s, *mailing);
  EXPECT_EQ(HeraldStarts("1"), 1u);
  // 29 s and 1 s make the 30 s pause after a first failure.
  Advance(1s, *mailing);
  EXPECT_EQ(HeraldStarts("1"), 2u);
  EXPECT_EQ(DevicesHandedOver(), std::vector<int>{1});
  const auto state = ParseState(GetBytes(dataRoot_ + kMailStateFile));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->mailOn);
  // The event counts as queued although a second Herald is sending it now, because it is not told
  // until that one answers.
  EXPECT_EQ(state->queued, 1u);
  EXPECT_EQ(state->lastResult, "transient");
}

TEST_F(MailingTest, OnlyHeraldsOwnStatusWithoutAResultCountsAsSent) {
  // Status 3: the mail went but the result could not be written (a full
  // disk); the digest is not sent again. Any other status without a result
  // is one failure that may work later, whatever the number.
  struct Case {
    int status;
    bool sent;
  } cases[] = {{kHeraldSentResultLost, true}, {0, false}, {1, false}, {137, false}};
  auto mailing = NewMailing();
  mailing->Configure(On());
  int device = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    info_.clear();
    errors_.clear();
    // A new device for each case: the same device and code again would be held back as a repeat of
    // the mail before.
    Append(++device, 3);
    mailing->JournalChanged();
    ASSERT_EQ(DevicesHandedOver(), std::vector<int>{device});
    system_.Exit(system_.Running("Herald"), c.status);
    mailing->Tick();
    EXPECT_EQ(mailing->Queue().Waiting(), c.sent ? 0u : 1u);
    EXPECT_EQ(info_.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(errors_.size(), c.sent ? 0u : 1u);
    if (!c.sent) {
      // Tried again after the pause; this time it goes.
      Advance(30s, *mailing);
      // This answer also ends the row of failures, so the next case starts again with a pause of
      // 30 s.
      HeraldEnds(MailOutcome::Sent);
      mailing->Tick();
    }
    // Passes the digest pause, so that the next case's event goes at once.
    Advance(20s, *mailing);
    EXPECT_EQ(mailing->Queue().Waiting(), 0u);
  }
}

TEST_F(MailingTest, ARefusedRecipientIsLoggedAndARefusedMailIsNeverTriedAgain) {
  auto mailing = NewMailing();
  mailing->Configure(On());
  Append(1, 3);
  mailing->JournalChanged();
  // One accepted recipient is enough for the mail to count as sent; the refused one is only named
  // in the log line.
  HeraldEnds(MailOutcome::Sent, {{"a@example.org", 250, "250 OK"},
                                 {"b@example.org", 550, "550 5.1.1 No such user here"}});
  mailing->Tick();
  ASSERT_EQ(info_.size(), 1u);
  EXPECT_NE(info_[0].find("refused: b@example.org (550 5.1.1 No such user here)"),
            std::string::npos)
      << info_[0];

  // Longer than the digest pause, so the next event starts a Herald at once.
  Advance(20s, *mailing);
  Append(2, 3);
  mailing->JournalChanged();
  HeraldEnds(MailOutcome::Permanent);
  mailing->Tick();
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "Mail refused: 451 try later; 1 event is not mailed and not tried again");
  Advance(1h, *mailing);
  // The two starts are the mail that went and the one refused; the hour has added none.
  EXPECT_EQ(HeraldStarts("1"), 2u);
  EXPECT_EQ(mailing->Queue().Waiting(), 0u);
}

TEST_F(MailingTest, TheTestMailWaitsForTheSendInProgressAndGoesOnlyWhileMailIsOn) {
  auto mailing = NewMailing();
  mailing->Configure(On());
  Append(1, 3);
  mailing->JournalChanged();
  // The request is kept while Herald is busy and carried out on the Tick that sees it end.
  mailing->TestMail();
  EXPECT_EQ(HeraldStarts("0"), 0u) << "one Herald at a time";
  HeraldEnds(MailOutcome::Sent);
  mailing->Tick();
  EXPECT_EQ(HeraldStarts("0"), 1u);

  // HeraldEnds cannot be used here: it needs a digest for the id, and a test mail has none. The
  // answer goes to a file of its own.
  MailResult outcome;
  outcome.outcome = MailOutcome::Sent;
  outcome.reply = "250 Message accepted";
  PutBytes(dataRoot_ + kMailTestFile, FormatResult(outcome));
  system_.Exit(system_.Running("Herald"), 0);
  mailing->Tick();
  EXPECT_EQ(info_.back(), "Test mail sent; server: 250 Message accepted");

  // Mail off: no Herald, and the dialog's answer at once.
  mailing->Configure(MailSettings{});
  mailing->TestMail();
  EXPECT_EQ(HeraldStarts("0"), 1u);
  // The answer is written by Mailing itself, as no Herald runs that could do it.
  const auto off = ParseResult(GetBytes(dataRoot_ + kMailTestFile));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->outcome, MailOutcome::Permanent);
  EXPECT_EQ(off->reply, "mail is off");
  EXPECT_FALSE(off->time.empty());
  EXPECT_EQ(info_.back(), "Test mail not sent: mail is off");
  EXPECT_TRUE(errors_.empty()) << errors_[0];
}

TEST_F(MailingTest, DamagedJournalLinesAreReportedAndTheReadableRecordsMailed) {
  auto mailing = NewMailing();
  mailing->Configure(On());
  Append(1, 3);
  const auto files = JournalFiles(dataRoot_);
  ASSERT_EQ(files.size(), 1u);
  const std::string path = dataRoot_ + kJournalFolderName + "/" + files[0];
  // One line is cut off within its JSON, the other is no valid UTF-8. They stand between two good
  // records, so reading must go on after them.
  PutBytes(path, GetBytes(path) + "{\"time\":\"broken\n\xff\xfe garbage\n");
  Append(2, 3);
  mailing->JournalChanged();
  EXPECT_EQ(DevicesHandedOver(), (std::vector<int>{1, 2}));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("2 damaged lines"), std::string::npos) << errors_[0];
}

TEST_F(MailingTest, FilesThatCannotBeWrittenAreReportedAndLoseNothingQueued) {
  auto mailing = NewMailing();
  mailing->Configure(On());
  // A folder where the temporary files go makes each write fail, as a full
  // file system does.
  std::filesystem::create_directory(dataRoot_ + "MailDigest.json.tmp");
  // The digest and the cursor are blocked separately because each has its own message, the
  // digest's first.
  std::filesystem::create_directory(dataRoot_ + "MailCursor.dat.tmp");
  Append(1, 3);
  Append(2, 3);
  mailing->JournalChanged();
  // Without a digest on disk Herald would have nothing to send, so it is not started and the
  // attempt counts as a failure.
  EXPECT_EQ(HeraldStarts("1"), 0u);
  ASSERT_EQ(errors_.size(), 2u) << ::testing::PrintToString(errors_);
  EXPECT_NE(errors_[0].find("cannot write"), std::string::npos) << errors_[0];
  EXPECT_NE(errors_[0].find("2 events stay queued, next try in 30 s"), std::string::npos);
  EXPECT_NE(errors_[1].find("Cannot write"), std::string::npos) << errors_[1];
  Advance(10s, *mailing);
  EXPECT_EQ(errors_.size(), 2u) << "each said once";

  std::filesystem::remove(dataRoot_ + "MailDigest.json.tmp");
  std::filesystem::remove(dataRoot_ + "MailCursor.dat.tmp");
  // With the 10 s above this makes the 30 s of the pause, and the retry finds the way free.
  Advance(20s, *mailing);
  EXPECT_EQ(DevicesHandedOver(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(ParseCursor(GetBytes(dataRoot_ + kMailCursorFile)));
}

class NotifyCommandTest : public MailingTest {
 protected:
  // Writes a real file, because its mode and owner are examined before the start; the script
  // itself is never run, as system_ only records it.
  void SetUp() override {
    PutBytes(command_, "#!/bin/sh\ncat\n");
    chmod(command_.c_str(), 0755);
  }
  MailSettings WithNotify(bool mail) {
    MailSettings settings;
    settings.mailOn = mail;
    // The file made by the test belongs to the user running it, so that user is given as the
    // expected owner.
    settings.notify = {true, command_, getuid()};
    return settings;
  }
  std::string command_ = base_ / "notify.sh";
};

// Counted from the first start: the second event comes at 11 s, SIGTERM at 30 s, SIGKILL at 33 s,
// and the second command starts at 43 s, 10 s after the end of the first was seen.
TEST_F(NotifyCommandTest, EachDigestGoesAsJsonOneCommandAtATimeAndAHangingOneIsEnded) {
  auto mailing = NewMailing();
  mailing->Configure(WithNotify(false));
  Append(1, 3);
  mailing->JournalChanged();
  ASSERT_EQ(system_.inputs.size(), 1u);
  EXPECT_EQ(system_.started[0].program, command_);
  EXPECT_TRUE(system_.started[0].arguments.empty()) << "nothing from outside on its command line";
  EXPECT_EQ(HeraldStarts("1"), 0u) << "mail is off";
  const auto events = EventsOfNotifyInput(system_.inputs[0]);
  EXPECT_EQ(events, "7001|1|10.0.0.1|UPS 1|3|event 3|1");

  Advance(11s, *mailing);
  Append(2, 4);
  mailing->JournalChanged();
  // The digest pause is over after 11 s, so it is the running command alone that holds the second
  // event back.
  EXPECT_EQ(system_.inputs.size(), 1u) << "at most one at a time";
  Advance(19s, *mailing);
  ASSERT_EQ(system_.endedChildren.size(), 1u);
  EXPECT_EQ(system_.endedChildren[0].second, false) << "SIGTERM first";
  EXPECT_NE(errors_.back().find("ran longer than 30 s and was ended"), std::string::npos);
  Advance(3s, *mailing);
  ASSERT_EQ(system_.endedChildren.size(), 2u);
  EXPECT_EQ(system_.endedChildren[1].second, true) << "then SIGKILL";
  // Ending a child in system_ only notes the signal; the test has to let it exit.
  system_.Exit(system_.Running("notify.sh"), 137);
  mailing->Tick();
  EXPECT_EQ(system_.inputs.size(), 1u) << "digests keep their pause after a command, too";
  Advance(10s, *mailing);
  ASSERT_EQ(system_.inputs.size(), 2u) << "the next digest once the first command is gone";
  EXPECT_EQ(EventsOfNotifyInput(system_.inputs[1]), "7001|2|10.0.0.2|UPS 2|4|event 4|1");
}

TEST_F(NotifyCommandTest, ACommandFileThatOthersCouldChangeIsRefusedAndLogged) {
  // Mode 0775 lets the group write to the file, while 0755 in SetUp leaves that to the owner.
  chmod(command_.c_str(), 0775);
  auto mailing = NewMailing();
  mailing->Configure(WithNotify(false));
  Append(1, 3);
  mailing->JournalChanged();
  EXPECT_TRUE(system_.started.empty());
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("The notify command is refused"), std::string::npos) << errors_[0];
}

}  // namespace
}  // namespace korval::service
