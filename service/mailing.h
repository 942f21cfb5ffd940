// The service's side of telling people: it follows the event journal from
// the place it keeps in "MailCursor.dat", gathers the events into digests
// (MailQueue), hands each digest to one Herald at a time and learns from the
// result that Herald leaves whether the mail went, and gives each digest to
// the notify command of the machine's settings as JSON. It also starts the
// test mail of command 4 (while mail is on) once no send is in progress, and
// keeps the mail state that `korvalctl status` shows.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/clock.h"
#include "common/formats/mail_handover.h"
#include "service/mail_queue.h"

namespace korval::service {

class ServiceSystem;

inline constexpr const char* kMailCursorFile = "MailCursor.dat";
inline constexpr size_t kJournalBatch = 256;
// A notify command that runs longer is ended.
inline constexpr std::chrono::seconds kNotifyLimit{30};
// After SIGTERM, how long it has before SIGKILL.
inline constexpr std::chrono::seconds kNotifyGrace{3};

struct NotifySettings {
  bool enabled = false;
  std::string command;  // checked: root's, not writable by group or others
  std::optional<unsigned> trustedOwner;  // besides root (tests)
};

struct MailSettings {
  bool mailOn = false;
  MailRules rules;
  NotifySettings notify;
};

// The place in the journal as "MailCursor.dat" keeps it: three lines, the
// month file, the byte offset and the records to skip after it.
std::string FormatCursor(const JournalCursor& cursor);
std::optional<JournalCursor> ParseCursor(std::string_view text);

class Mailing {
 public:
  using Reporter = std::function<void(std::string_view)>;
  Mailing(ServiceSystem& system, const Clock& clock, std::string programFolder,
          std::string dataRoot, Reporter info, Reporter error);

  // The settings of the third tick and of command 5; the first call also
  // takes up the journal where the cursor file says (its end on a first start).
  void Configure(MailSettings settings);
  // New records may have been appended.
  void JournalChanged();
  // Once a second, and whenever a child may have ended.
  void Tick();
  // Command 4: while mail is on, the test mail, after any send in progress;
  // while it is off, no test mail, and "MailTest.json" says so at once, so
  // that the dialog need not wait for one.
  void TestMail();

  bool Started() const { return started_; }
  const MailQueue& Queue() const { return mail_; }
  pid_t Herald() const { return herald_; }
  pid_t NotifyCommand() const { return notify_; }

 private:
  void ReadJournal();
  void ReapHerald();
  void ReapNotify();
  void Dispatch();
  bool MailLockFree() const;
  void StartDigest();
  void StartTestMail();
  void AnswerMailOff();
  void StartNotify();
  void DigestEnded(int status);
  void TestEnded(int status);
  void KeepCursor();
  void KeepState();
  std::string Path(const char* name) const;

  ServiceSystem& system_;
  const Clock& clock_;
  std::string programFolder_;
  std::string dataRoot_;
  Reporter info_;
  Reporter error_;
  MailSettings settings_;
  bool started_ = false;
  JournalCursor head_;  // the next record to read
  std::optional<JournalCursor> keptCursor_;
  bool cursorFailed_ = false;
  std::string keptState_;
  MailQueue mail_;
  MailQueue notifyQueue_;
  uint64_t nextId_ = 1;

  pid_t herald_ = 0;
  enum class HeraldJob { None, Digest, Test } job_ = HeraldJob::None;
  MailDigest sending_;
  bool testPending_ = false;

  pid_t notify_ = 0;
  SteadyTime notifyStarted_{};
  bool notifyTerminated_ = false;
  size_t notifyEvents_ = 0;

  MailState state_;
  bool overflowReported_ = false;
};

}  // namespace korval::service
