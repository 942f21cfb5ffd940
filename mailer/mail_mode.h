// Herald's mail mode ("Herald 1", "Herald 0"): no window and no display. It
// starts as the dialog does, writes the settings back once (a plain password
// then lands protected), and about a second after start sends one mail about
// the newest event, or the test mail, and ends. SIGTERM ends it at once while
// it waits, and only after the mail it is sending was sent or failed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mailer/mail_message.h"
#include "mailer/mail_settings.h"
#include "mailer/smtp_client.h"

namespace korval::mailer {

class MailMode {
 public:
  using Reporter = std::function<void(std::string_view)>;

  // arguments: the command line without the program name.
  MailMode(std::string programFolder, std::vector<std::string> arguments, std::string keyPath,
           Reporter report, SmtpTimeouts timeouts = {});

  // The start-up; false when it failed (reported).
  bool FormCreate();
  // The one save of the settings, about a second after start. Never posts the
  // test-mail command: the service would end this mail for a test mail.
  void Timer2Timer();
  // Sends the mail (or nothing when there is no event); false when a send
  // failed (reported).
  bool Timer1Timer();

  const std::string& DataRoot() const { return dataRoot_; }
  const TMailData& MailData() const { return mail_; }

 private:
  std::string programFolder_;
  std::vector<std::string> arguments_;
  std::string keyPath_;
  Reporter report_;
  SmtpTimeouts timeouts_;
  std::string dataRoot_;
  std::string mode_;
  TMailData mail_;
  bool settingsChanged_ = false;
  bool passwordUnreadable_ = false;
};

// The mail mode's loop: start-up, one tick a second later, then the end.
// Returns the exit status: 0 when the mail was sent or there was none to send.
int RunMailMode(MailMode& mode);

}  // namespace korval::mailer
