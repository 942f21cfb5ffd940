// Herald: without an argument the mail settings dialog; "Herald 1" mails the
// newest event and "Herald 0" a test mail, with no window and no display.
#include <clocale>
#include <string>
#include <vector>

#include "common/platform/platform.h"
#include "common/platform/report.h"
#include "common/platform/program_names.h"
#include "common/platform/secret.h"
#include "mailer/dialog.h"
#include "mailer/mail_mode.h"

int main(int argc, char** argv) {
  using namespace korval;
  std::setlocale(LC_ALL, "");
  if (argc > 1 && argv[1][0] != '\0') {
    // The mail mode never touches the GUI: it runs where there is no display.
    platform::OpenReport(kMailProgram);
    mailer::InitSmtp();
    mailer::MailMode mode(platform::ProgramFolder(),
                          std::vector<std::string>(argv + 1, argv + argc), DefaultSecretKeyPath(),
                          [](std::string_view message) { platform::ReportError(message); });
    return mailer::RunMailMode(mode);
  }
  return mailer::RunDialog(argc, argv);
}
