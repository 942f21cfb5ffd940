/*
 * Reads the event journal into two queues, one for mail and one for a notify command, and hands
 * their digests to child processes. Configure has to come first: it finds the place in the
 * journal, and until then notices and ticks do nothing. Dispatch does the work of each pass: it
 * collects ended children, starts at most one mail child and one notify child, and then brings the
 * cursor and state files up to date. The mail child reports through a result file, which decides
 * whether the rows are dropped or queued again; the notify command gets a single try. The cursor
 * on disk follows the mail queue alone.
 */
#include "service/mailing.h"

#include <charconv>
#include <ctime>

#include "common/base/rfc3339.h"
#include "common/platform/files.h"
#include "common/platform/whole_file.h"
#include "common/formats/system_settings.h"
#include "service/service.h"

namespace korval::service {
namespace {

std::string Plural(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Counts occurrences, not rows: rows with counts 3 and 1 and an overflow of 2 make 6 events.
uint64_t EventsOf(const MailDigest& digest) {
  uint64_t count = digest.overflow;
  for (const DigestRow& row : digest.rows)
    count += static_cast<uint64_t>(row.count);
  return count;
}

// Only whole minutes are told as minutes: 120 s gives "2 min", 90 s stays "90 s". Fractions of a
// second are cut off.
std::string Seconds(std::chrono::steady_clock::duration pause) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause).count();
  if (seconds >= 60 && seconds % 60 == 0)
    return std::to_string(seconds / 60) + " min";
  return std::to_string(seconds) + " s";
}

// The whole text has to be one unsigned number: "12x", "-1", an empty text and a value beyond 64
// bits all give nullopt.
std::optional<uint64_t> Number(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    return std::nullopt;
  return value;
}

}  // namespace

// One value per line in the order file, offset, skip; ParseCursor depends on that order.
std::string FormatCursor(const JournalCursor& cursor) {
  return cursor.position.file + "\n" + std::to_string(cursor.position.offset) + "\n" +
         std::to_string(cursor.skip) + "\n";
}

// Anything but three lines, a file name with a slash or a bad number gives nullopt, which
// Configure treats as a damaged file.
std::optional<JournalCursor> ParseCursor(std::string_view text) {
  const auto lines = files::SplitLines(text);
  if (lines.size() != 3 || lines[0].find('/') != std::string::npos)
    return std::nullopt;
  const auto offset = Number(lines[1]);
  const auto skip = Number(lines[2]);
  if (!offset || !skip)
    return std::nullopt;
  JournalCursor cursor;
  cursor.position.file = lines[0];
  cursor.position.offset = *offset;
  cursor.skip = *skip;
  return cursor;
}

// Ids start at the wall clock's seconds times 1000, so a start one second later begins 1000 ids
// higher. Both queues draw from the same counter.
Mailing::Mailing(ServiceSystem& system, const Clock& clock, std::string programFolder,
                 std::string dataRoot, Reporter info, Reporter error)
    : system_(system),
      clock_(clock),
      programFolder_(std::move(programFolder)),
      dataRoot_(std::move(dataRoot)),
      info_(std::move(info)),
      error_(std::move(error)) {
  // Digest ids only tell a digest's result from an older one's.
  nextId_ = static_cast<uint64_t>(std::time(nullptr)) * 1000;
}

std::string Mailing::Path(const char* name) const {
  return files::Resolve(dataRoot_, name);
}

void Mailing::Configure(MailSettings settings) {
  // With a mail in flight the queue is kept, so that DigestEnded can still settle its rows;
  // Dispatch starts no further digest while mail is off.
  if (!settings.mailOn && !mail_.InFlight())
    mail_ = MailQueue(settings.rules);  // nothing waits for a mail that is off
  mail_.SetRules(settings.rules);
  notifyQueue_.SetRules(settings.rules);
  if (!settings.notify.enabled)
    notifyQueue_ = MailQueue(settings.rules);
  settings_ = std::move(settings);
  // The kept cursor is read only on the first call. Later calls change the settings and leave
  // head_ where reading has got to.
  if (!started_) {
    started_ = true;
    const auto text = files::ReadFile(Path(kMailCursorFile));
    const auto kept = text ? ParseCursor(*text) : std::nullopt;
    if (kept) {
      head_ = *kept;
    } else {
      // A missing file also begins at the journal's end, but without a message.
      if (text)
        error_("\"" + Path(kMailCursorFile) +
               "\" is damaged: the mail begins at the end of the event journal");
      head_ = JournalCursor{JournalEnd(dataRoot_), 0};
    }
  }
  JournalChanged();
}

void Mailing::JournalChanged() {
  if (!started_)
    return;
  ReadJournal();
  Dispatch();
}

void Mailing::Tick() {
  if (!started_)
    return;
  Dispatch();
}

void Mailing::TestMail() {
  if (!settings_.mailOn)
    return AnswerMailOff();
  // Only a flag, so several requests made before the child starts become one test mail. It waits
  // until no Herald runs and the mail lock is free.
  testPending_ = true;
  if (started_)
    Dispatch();
}

// Writes the refusal to the file that otherwise takes a test mail's result, so whoever reads it
// finds an outcome although no child was started.
void Mailing::AnswerMailOff() {
  MailResult result;
  result.outcome = MailOutcome::Permanent;
  result.reply = kMailIsOff;
  result.time = Rfc3339(std::chrono::system_clock::now());
  if (!WriteFileWhole(Path(kMailTestFile), FormatResult(result)))
    error_("Test mail not sent (" + result.reply + "), and \"" + Path(kMailTestFile) +
           "\" cannot be written");
  else
    info_("Test mail not sent: " + result.reply);
}

void Mailing::ReadJournal() {
  const SteadyTime now = clock_.Monotonic();
  // A long backlog is read in a few batches per call; the next notice or
  // tick reads on.
  for (int batch = 0; batch < 64; ++batch) {
    const JournalCursor from = head_;
    // Records already handled after this position are read again and passed over, so the limit
    // grows by their number: with skip 3, three more are asked for and the loop begins at index 3.
    JournalRead read = korval::ReadJournal(dataRoot_, from.position, from.skip + kJournalBatch);
    if (read.damaged > 0)
      error_("The event journal holds " + Plural(read.damaged, "damaged line", "damaged lines") +
             " before " + read.next.file + " offset " + std::to_string(read.next.offset) +
             "; the readable records around them are mailed");
    for (size_t i = from.skip; i < read.records.size(); ++i) {
      // The reader gives each record the place where its line starts.
      const JournalCursor at{read.records[i].position, 0};
      // With both switches off the record is dropped and head_ still moves on, so events from that
      // time are not mailed once mail is switched on.
      if (settings_.mailOn)
        mail_.Add(read.records[i], at, now);
      if (settings_.notify.enabled)
        notifyQueue_.Add(read.records[i], at, now);
    }
    const bool more = read.records.size() >= from.skip + kJournalBatch;
    if (read.next == from.position && from.skip == 0 && read.records.empty())
      break;
    // After progress the new position stands behind the skipped records, so the skip returns to 0.
    // Without progress head_ keeps its skip, or those records would be queued again.
    if (read.records.size() > from.skip || !(read.next == from.position))
      head_ = JournalCursor{read.next, 0};
    if (!more)
      break;
  }
}

void Mailing::Dispatch() {
  // Ended children are collected first: this frees herald_ and notify_ and settles the queues, so
  // the next digest can start in the same pass.
  ReapHerald();
  ReapNotify();
  const SteadyTime now = clock_.Monotonic();
  mail_.Tick(now);
  notifyQueue_.Tick(now);
  // The lock is tried last, only when there is something to send. A pending test mail goes before
  // a due digest, which then waits for a later pass.
  if (herald_ == 0 && (testPending_ || (settings_.mailOn && mail_.Due(now))) && MailLockFree()) {
    if (testPending_)
      StartTestMail();
    else
      StartDigest();
  }
  if (notify_ == 0 && settings_.notify.enabled && notifyQueue_.Due(now))
    StartNotify();
  // Reported once per spell. Overflow includes the part in flight, so the flag falls back only
  // after a digest carrying it was delivered or refused.
  if (mail_.Overflow() > 0 && !overflowReported_) {
    overflowReported_ = true;
    error_("The mail queue is full (" + std::to_string(mail_.Rules().limit) +
           " events wait): further events are counted and summed up in the next mail");
  } else if (mail_.Overflow() == 0) {
    overflowReported_ = false;
  }
  KeepCursor();
  KeepState();
}

bool Mailing::MailLockFree() const {
  // A Herald holds this lock for its whole send; one started by hand, or
  // one still sending from before a restart of the service, counts too.
  files::LockedFile lock(Path(kMailLockFile), files::LockedFile::Mode::ReadWrite, true,
                         std::chrono::milliseconds(0));
  return lock.ok();
}

void Mailing::StartDigest() {
  const SteadyTime now = clock_.Monotonic();
  sending_ = mail_.Take(now, nextId_++);
  // An older result must not be there when this child ends; DigestEnded compares the id as well.
  files::Remove(Path(kMailResultFile));
  if (!WriteFileWhole(Path(kMailDigestFile), FormatDigest(sending_))) {
    // Failed has to come before the message: it sets the RetryAt that is dereferenced there and
    // puts the rows back. The same holds wherever a next try is told.
    mail_.Failed(now);
    error_("Mail not sent: cannot write \"" + Path(kMailDigestFile) + "\"; " +
           Plural(mail_.Waiting(), "event stays", "events stay") + " queued, next try in " +
           Seconds(*mail_.RetryAt() - now));
    return;
  }
  const pid_t pid = system_.StartChild(programFolder_ + kMailProgram, {"1"}, nullptr);
  if (pid <= 0) {
    mail_.Failed(now);
    error_("Mail not sent: cannot start \"" + programFolder_ + kMailProgram + "\"; " +
           Plural(mail_.Waiting(), "event stays", "events stay") + " queued, next try in " +
           Seconds(*mail_.RetryAt() - now));
    return;
  }
  herald_ = pid;
  job_ = HeraldJob::Digest;
}

void Mailing::StartTestMail() {
  // Cleared before the start, so a child that cannot be started is reported once and not tried
  // again on every tick.
  testPending_ = false;
  files::Remove(Path(kMailTestFile));
  const pid_t pid = system_.StartChild(programFolder_ + kMailProgram, {"0"}, nullptr);
  if (pid <= 0) {
    MailResult result;
    result.outcome = MailOutcome::Transient;
    result.reply = "cannot start \"" + programFolder_ + kMailProgram + "\"";
    result.time = Rfc3339(std::chrono::system_clock::now());
    WriteFileWhole(Path(kMailTestFile), FormatResult(result));
    error_("Test mail not sent: " + result.reply);
    return;
  }
  herald_ = pid;
  job_ = HeraldJob::Test;
}

void Mailing::ReapHerald() {
  if (herald_ == 0)
    return;
  const auto ended = system_.ReapChild(herald_);
  if (!ended)
    return;
  const std::optional<int> status = ended->Code();
  herald_ = 0;
  // The job is copied before it is reset, as it decides which of the two result files is read.
  const HeraldJob job = job_;
  job_ = HeraldJob::None;
  if (job == HeraldJob::Digest)
    DigestEnded(*status);
  else if (job == HeraldJob::Test)
    TestEnded(*status);
}

void Mailing::DigestEnded(int status) {
  const SteadyTime now = clock_.Monotonic();
  const uint64_t events = EventsOf(sending_);
  const auto text = files::ReadFile(Path(kMailResultFile));
  std::optional<MailResult> result = text ? ParseResult(*text) : std::nullopt;
  // A result with another id belongs to an older digest and counts as none, so the exit status
  // decides instead.
  if (result && result->id != sending_.id)
    result.reset();
  files::Remove(Path(kMailDigestFile));  // a Herald that died left it; nobody is to send it
  state_.lastMailTime = Rfc3339(std::chrono::system_clock::now());
  if (!result && status == kHeraldSentResultLost) {
    // Herald's own status: the mail went, only its result was not kept.
    mail_.Delivered(now);
    state_.lastResult = OutcomeName(MailOutcome::Sent);
    state_.lastReply = "sent; Herald could not write its result";
    info_("Mail sent: " + Plural(events, "event", "events") +
          "; Herald could not write its result (exit status " + std::to_string(status) + ")");
    return;
  }
  // Without a result or that special status the digest counts as unsent and its rows are queued
  // again.
  if (!result) {
    mail_.Failed(now);
    state_.lastResult = OutcomeName(MailOutcome::Transient);
    state_.lastReply = "Herald ended before sending (exit status " + std::to_string(status) + ")";
    error_(state_.lastReply + "; " + Plural(mail_.Waiting(), "event stays", "events stay") +
           " queued, next try in " + Seconds(*mail_.RetryAt() - now));
    return;
  }
  state_.lastResult = OutcomeName(result->outcome);
  state_.lastReply = result->reply;
  std::string accepted, refused;
  for (const RecipientResult& r : result->recipients) {
    if (r.code == 0)
      continue;  // the exchange ended before it was asked
    // A code of 250 goes to the accepted list, 550 to the refused one with the server's reply. The
    // reference also tells below which list was chosen, by its address.
    std::string& list = r.code >= 200 && r.code < 300 ? accepted : refused;
    if (!list.empty())
      list += ", ";
    list += r.address;
    if (&list == &refused)
      list += " (" + r.reply + ")";
  }
  const std::string refusedPart = refused.empty() ? "" : "; refused: " + refused;
  // Sent and Permanent both drop the rows, only Transient queues them again. A mail that some
  // recipients refused can still be Sent; the refusals are then only logged.
  switch (result->outcome) {
    case MailOutcome::Sent:
      mail_.Delivered(now);
      info_("Mail sent: " + Plural(events, "event", "events") + " to " + accepted +
            "; server: " + result->reply + refusedPart);
      break;
    case MailOutcome::Permanent:
      mail_.Refused(now);
      error_("Mail refused: " + result->reply + refusedPart + "; " +
             Plural(events, "event is", "events are") + " not mailed and not tried again");
      break;
    case MailOutcome::Transient:
      mail_.Failed(now);
      error_("Mail not sent: " + result->reply + refusedPart + "; " +
             Plural(mail_.Waiting(), "event stays", "events stay") + " queued, next try in " +
             Seconds(*mail_.RetryAt() - now));
      break;
  }
}

// A test mail never touches the mail queue. StartTestMail removed the old file, so no id is
// compared here; if the child left nothing readable, a Transient result is written in its place.
void Mailing::TestEnded(int status) {
  const auto text = files::ReadFile(Path(kMailTestFile));
  std::optional<MailResult> result = text ? ParseResult(*text) : std::nullopt;
  if (!result) {
    MailResult ended;
    ended.outcome = MailOutcome::Transient;
    ended.reply = "Herald ended before sending (exit status " + std::to_string(status) + ")";
    ended.time = Rfc3339(std::chrono::system_clock::now());
    WriteFileWhole(Path(kMailTestFile), FormatResult(ended));
    error_("Test mail not sent: " + ended.reply);
    return;
  }
  if (result->outcome == MailOutcome::Sent)
    info_("Test mail sent; server: " + result->reply);
  else
    error_("Test mail not sent: " + result->reply);
}

void Mailing::StartNotify() {
  const SteadyTime now = clock_.Monotonic();
  const MailDigest digest = notifyQueue_.Take(now, nextId_++);
  // Kept for the messages in ReapNotify, since the digest itself is gone by then.
  notifyEvents_ = static_cast<size_t>(EventsOf(digest));
  const std::string& command = settings_.notify.command;
  // Checked before every start, not just when the settings arrive. Any text returned is the reason
  // for a refusal, and Refused then drops the events without a retry.
  if (const std::string refusal = CheckRootOwned(command, settings_.notify.trustedOwner); !refusal.empty()) {
    notifyQueue_.Refused(now);
    error_("The notify command is refused: " + refusal + "; " +
           Plural(notifyEvents_, "event", "events") + " not passed on");
    return;
  }
  const std::string input = NotifyJson(digest);
  const pid_t pid = system_.StartChild(command, {}, &input);
  if (pid <= 0) {
    notifyQueue_.Refused(now);
    error_("The notify command \"" + command + "\" cannot be started; " +
           Plural(notifyEvents_, "event", "events") + " not passed on");
    return;
  }
  notify_ = pid;
  notifyStarted_ = now;
  notifyTerminated_ = false;
}

void Mailing::ReapNotify() {
  if (notify_ == 0)
    return;
  const SteadyTime now = clock_.Monotonic();
  // Looked at before the time limit, so a command that has already ended is not reported as
  // running too long.
  if (const auto ended = system_.ReapChild(notify_)) {
    const std::optional<int> status = ended->Code();
    notify_ = 0;
    // No retry either way: a command that failed is told in the log.
    notifyQueue_.Delivered(now);
    // A command ended for its run time was reported then, so its status is not told again.
    if (*status != 0 && !notifyTerminated_)
      error_("The notify command \"" + settings_.notify.command + "\" ended with status " +
             std::to_string(*status) + "; its " + Plural(notifyEvents_, "event is", "events are") +
             " not passed on again");
    return;
  }
  // Ending takes two steps: one request at kNotifyLimit, then, after kNotifyGrace more, EndChild
  // with true on each pass. notify_ stays set until the child is collected, so no second command
  // starts beside it.
  if (!notifyTerminated_ && now >= notifyStarted_ + kNotifyLimit) {
    notifyTerminated_ = true;
    system_.EndChild(notify_, false);
    error_("The notify command \"" + settings_.notify.command + "\" ran longer than " +
           std::to_string(kNotifyLimit.count()) + " s and was ended");
  } else if (notifyTerminated_ && now >= notifyStarted_ + kNotifyLimit + kNotifyGrace) {
    system_.EndChild(notify_, true);
  }
}

void Mailing::KeepCursor() {
  // With head_ at offset 900 and rows waiting from 400 and 700, 400 is kept, and a restart reads
  // both again. With nothing untold it is head_.
  const JournalCursor cursor = mail_.OldestUntold().value_or(head_);
  if (keptCursor_ && *keptCursor_ == cursor)
    return;
  if (WriteFileWhole(Path(kMailCursorFile), FormatCursor(cursor))) {
    // Noted only after a successful write, so a failed one is tried again on the next pass.
    keptCursor_ = cursor;
    cursorFailed_ = false;
  } else if (!cursorFailed_) {
    // Said once; the events stay queued and the old place stays on disk, so
    // a restart mails them again rather than never.
    cursorFailed_ = true;
    error_("Cannot write \"" + Path(kMailCursorFile) +
           "\": after a restart the mail resumes at the place written last");
  }
}

void Mailing::KeepState() {
  const SteadyTime now = clock_.Monotonic();
  state_.mailOn = settings_.mailOn;
  state_.notifyOn = settings_.notify.enabled;
  state_.queued = mail_.Waiting();
  state_.overflow = mail_.Overflow();
  state_.nextTry.clear();
  // The queue keeps its retry time while that retry is being sent, so it is shown only when
  // nothing is in flight.
  if (const auto retry = mail_.RetryAt(); retry && !mail_.InFlight()) {
    // The retry time is on the monotonic clock, so the seconds left are added to the wall clock:
    // 120 s left gives now plus 120 s. A time already past shows as now.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*retry - now).count();
    state_.nextTry = Rfc3339(std::chrono::system_clock::from_time_t(
        std::time(nullptr) + std::max<int64_t>(0, left)));
  }
  const std::string text = FormatState(state_);
  // The file is written only when its text changed; after a failed write keptState_ stays old and
  // the next pass tries again.
  if (text == keptState_)
    return;
  if (WriteFileWhole(Path(kMailStateFile), text))
    keptState_ = text;
}

}  // namespace korval::service
