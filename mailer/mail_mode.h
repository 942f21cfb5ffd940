// Herald's mail mode ("Herald 1", "Herald 0"): no window and no display. It
// starts as the dialog does, sends at once and writes the settings back once
// (a plain password then lands protected), and ends. "Herald 1" mails the
// digest that the service handed over (common/formats/mail_handover.h), holding the
// hand-over's lock for the whole send and leaving the server's answer for
// each recipient in the result file; with nothing handed over it mails the
// last line of "LastEvent.Txt". "Herald 0" sends the test mail and leaves its
// outcome where the settings dialog reads it. SIGTERM ends it only after the
// mail it is sending was sent or failed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "common/platform/files.h"
#include "common/formats/mail_handover.h"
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
  // Sends the mail (or nothing when there is no event); the exit status:
  // 0 sent or nothing to send, 1 a mail that was to be sent did not go,
  // kHeraldSentResultLost the digest went but its result could not be kept.
  int Timer1Timer();

  const std::string& DataRoot() const { return dataRoot_; }
  const TMailData& MailData() const { return mail_; }

 private:
  std::string programFolder_;
  std::vector<std::string> arguments_;
  std::string keyPath_;
  Reporter report_;
  SmtpTimeouts timeouts_;
  int SendDigest(const MailDigest& digest);
  bool SendTestMail();
  SmtpOutcome Send(const MailMessage& message);
  void TakeHandOverLock();

  std::string dataRoot_;
  std::optional<files::LockedFile> handOverLock_;
  std::string mode_;
  TMailData mail_;
  std::optional<std::string> caContents_;  // the CA file as its binding read it
  bool settingsChanged_ = false;
  bool passwordUnreadable_ = false;
};

// How long a Herald waits for another one's send to end.
inline constexpr std::chrono::seconds kHandOverWait{90};

// The mail mode's loop: start-up, the send at once, then the end.
// Returns the exit status of Timer1Timer (1 when the start-up failed).
int RunMailMode(MailMode& mode);

}  // namespace korval::mailer
