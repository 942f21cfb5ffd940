#include "mailer/mail_mode.h"

#include <asio.hpp>
#include <csignal>
#include <ctime>

#include "common/base/rfc3339.h"
#include "common/platform/secret.h"
#include "common/platform/whole_file.h"
#include "mailer/digest_mail.h"

namespace korval::mailer {

MailMode::MailMode(std::string programFolder, std::vector<std::string> arguments,
                   std::string keyPath, Reporter report, SmtpTimeouts timeouts)
    : programFolder_(std::move(programFolder)),
      arguments_(std::move(arguments)),
      keyPath_(std::move(keyPath)),
      report_(std::move(report)),
      timeouts_(timeouts) {}

bool MailMode::FormCreate() {
  const StartUpFolders folders = ReadStartUpFolders(programFolder_);
  if (!folders.error.empty()) {
    report_(folders.error);
    return false;
  }
  dataRoot_ = folders.dataRoot;
  mode_ = arguments_.empty() ? std::string() : arguments_[0];
  if (std::optional<LoadedSettings> loaded = LoadMailSettings(SettingsPath(dataRoot_), keyPath_)) {
    mail_ = loaded->data;
    caContents_ = loaded->caContents;
    if (!loaded->password.error.empty()) {
      report_(loaded->password.error);
      passwordUnreadable_ = true;
    } else if (loaded->password.sealedForService && mail_.UsePasd == 1) {
      report_(std::string("The mail password is sealed for the service's user ") + kServiceUser +
              "; this user cannot log in with it");
      passwordUnreadable_ = true;
    }
  }
  // One radio button is always selected when the values are shown, so every
  // start counts as a change and saves once.
  settingsChanged_ = true;
  return true;
}

void MailMode::Timer2Timer() {
  if (!settingsChanged_)
    return;
  settingsChanged_ = false;
  const SaveResult saved = NormalizeMailSettings(SettingsPath(dataRoot_), keyPath_);
  if (!saved.error.empty())
    report_(saved.error);
  // An older value bound to the server configured now: the administrator
  // checks this line after an upgrade.
  if (!saved.bound.empty())
    report_("mail password bound to " + saved.bound);
}

// The lock is kept in a member because it must outlast this call: it also has to cover the send,
// the result file and the removal of the digest.
void MailMode::TakeHandOverLock() {
  // One Herald sends at a time; one started by hand waits for the service's.
  handOverLock_.emplace(files::Resolve(dataRoot_, kMailLockFile),
                        files::LockedFile::Mode::ReadWrite, true, kHandOverWait);
}

int MailMode::Timer1Timer() {
  if (mode_ == "0")
    return SendTestMail() ? 0 : 1;
  if (mode_ == "1") {
    TakeHandOverLock();
    const std::string path = files::Resolve(dataRoot_, kMailDigestFile);
    if (handOverLock_->ok() && files::Exists(path)) {
      const auto text = files::ReadFile(path);
      if (auto digest = text ? ParseDigest(*text) : std::nullopt)
        return SendDigest(*digest);
      report_("The digest \"" + path + "\" is damaged; the newest event is mailed instead");
      files::Remove(path);
    }
  }
  const MailEvent event = EventForMode(mode_, dataRoot_);
  if (event.description.empty())
    return 0;

  const std::time_t now = std::time(nullptr);
  const std::vector<std::string> body =
      ComposeBody(mail_.TableFormat, event, GetLocalIP(), EventTimeText(now));
  const MailMessage message = BuildMessage(mail_, body, now, NewMessageId(now));
  if (!message.error.empty()) {
    report_("The event mail was not sent: " + message.error);
    return 1;
  }
  const SmtpOutcome outcome = Send(message);
  if (!outcome.sent) {
    report_("The event mail to " + mail_.SMTP + " port " + std::to_string(mail_.Port) +
            " was not sent: " + outcome.error);
    return 1;
  }
  for (const SmtpRecipientReply& r : outcome.recipients)
    if (r.code < 200 || r.code >= 300)
      report_("The event mail to " + r.address + " was refused: " +
              (r.reply.empty() ? std::string("not asked") : r.reply));
  return 0;
}

SmtpOutcome MailMode::Send(const MailMessage& message) {
  SmtpRequest request;
  request.host = mail_.SMTP;
  request.port = mail_.Port;
  // A stored password that does not decrypt is never sent, not even empty.
  request.authenticate = mail_.UsePasd == 1 && !passwordUnreadable_;
  request.userName = mail_.UserName;
  request.password = mail_.Password;
  request.caFile = mail_.CAFile;
  request.caContents = caContents_;
  request.sender = message.sender;
  request.recipients = message.recipients;
  request.message = message.text;
  request.timeouts = timeouts_;
  return SendMail(request);
}

namespace {

MailResult ResultOf(uint64_t id, const SmtpOutcome& outcome) {
  MailResult result;
  result.id = id;
  result.outcome = outcome.sent        ? MailOutcome::Sent
                   : outcome.permanent ? MailOutcome::Permanent
                                       : MailOutcome::Transient;
  result.reply = outcome.sent ? outcome.reply : outcome.error;
  for (const SmtpRecipientReply& r : outcome.recipients)
    result.recipients.push_back({r.address, r.code, r.reply});
  result.time = Rfc3339(std::chrono::system_clock::now());
  return result;
}

MailResult Unusable(uint64_t id, const std::string& why) {
  MailResult result;
  result.id = id;
  result.outcome = MailOutcome::Permanent;
  result.reply = why;
  result.time = Rfc3339(std::chrono::system_clock::now());
  return result;
}

}  // namespace

int MailMode::SendDigest(const MailDigest& digest) {
  // The service tells the outcome in its log, once; Herald only leaves it.
  // The result's room is taken before the connection: a mail that went must
  // not be sent again because the disk filled meanwhile.
  const std::string path = files::Resolve(dataRoot_, kMailResultFile);
  ReservedFile resultFile(path, kMailResultRoom);
  if (!resultFile.ok()) {
    report_("The digest was not mailed: " + resultFile.error());
    return 1;  // nothing went: the service tries again later
  }
  const std::time_t now = std::time(nullptr);
  const MailMessage message =
      BuildMessage(mail_, ComposeDigestBody(mail_.TableFormat, digest, GetLocalIP()), now,
                   NewMessageId(now), DigestSubject(digest));
  const MailResult result = message.error.empty() ? ResultOf(digest.id, Send(message))
                                                  : Unusable(digest.id, message.error);
  const bool sent = result.outcome == MailOutcome::Sent;
  files::Remove(files::Resolve(dataRoot_, kMailDigestFile));
  if (!resultFile.Commit(FormatResultWithin(result, resultFile.room()))) {
    report_("Cannot write \"" + path + "\" (" + resultFile.error() + "): the mail was " +
            (sent ? "sent: " : "not sent: ") + result.reply);
    return sent ? kHeraldSentResultLost : 1;
  }
  return sent ? 0 : 1;
}

bool MailMode::SendTestMail() {
  TakeHandOverLock();
  const std::time_t now = std::time(nullptr);
  const MailEvent event{kTestMailText, kTestMailText};
  const MailMessage message = BuildMessage(
      mail_, ComposeBody(mail_.TableFormat, event, GetLocalIP(), EventTimeText(now)), now,
      NewMessageId(now));
  // A message with an error never reaches Send; its text becomes the reply of the result.
  const MailResult result =
      message.error.empty() ? ResultOf(0, Send(message)) : Unusable(0, message.error);
  const std::string path = files::Resolve(dataRoot_, kMailTestFile);
  WriteFileWhole(path, FormatResult(result));
  if (result.outcome != MailOutcome::Sent) {
    report_("The test mail to " + mail_.SMTP + " port " + std::to_string(mail_.Port) +
            " was not sent: " + result.reply);
    return false;
  }
  return true;
}

int RunMailMode(MailMode& mode) {
  asio::io_context loop;
  // Signals only post to the loop: one that arrives while a mail is being
  // sent waits until the send has ended.
  asio::signal_set signals(loop, SIGTERM, SIGINT, SIGHUP);
  signals.async_wait([&loop](const asio::error_code& error, int) {
    if (!error)
      loop.stop();
  });
  if (!mode.FormCreate())
    return 1;
  // No pause before the send: the event is mailed as soon as Herald runs;
  // the settings are written back after it.
  int status = 0;
  asio::post(loop, [&] {
    status = mode.Timer1Timer();
    mode.Timer2Timer();
    loop.stop();
  });
  loop.run();
  return status;
}

}  // namespace korval::mailer
