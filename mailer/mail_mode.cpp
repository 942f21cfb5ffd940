#include "mailer/mail_mode.h"

#include <asio.hpp>
#include <csignal>
#include <ctime>

#include "common/secret.h"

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
}

bool MailMode::Timer1Timer() {
  const MailEvent event = EventForMode(mode_, dataRoot_);
  if (event.description.empty())
    return true;

  const std::time_t now = std::time(nullptr);
  const std::vector<std::string> body =
      ComposeBody(mail_.TableFormat, event, GetLocalIP(), EventTimeText(now));
  const MailMessage message = BuildMessage(mail_, body, now, NewMessageId(now));
  if (!message.error.empty()) {
    report_("The event mail was not sent: " + message.error);
    return false;
  }
  SmtpRequest request;
  request.host = mail_.SMTP;
  request.port = mail_.Port;
  // A stored password that does not decrypt is never sent, not even empty.
  request.authenticate = mail_.UsePasd == 1 && !passwordUnreadable_;
  request.userName = mail_.UserName;
  request.password = mail_.Password;
  request.caFile = mail_.CAFile;
  request.sender = message.sender;
  request.recipients = message.recipients;
  request.message = message.text;
  request.timeouts = timeouts_;
  const SmtpOutcome outcome = SendMail(request);
  if (!outcome.sent) {
    report_("The event mail to " + mail_.SMTP + " port " + std::to_string(mail_.Port) +
            " was not sent: " + outcome.error);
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
  int status = 0;
  asio::steady_timer tick(loop, std::chrono::seconds(1));
  tick.async_wait([&](const asio::error_code& error) {
    if (error)
      return;
    mode.Timer2Timer();
    status = mode.Timer1Timer() ? 0 : 1;
    loop.stop();
  });
  loop.run();
  return status;
}

}  // namespace korval::mailer
