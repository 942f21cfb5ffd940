#include "display/mail_dialog.h"

#include "common/platform/process.h"
#include "common/platform/program_names.h"

namespace korval::display {

MailDialog::MailDialog()
    : MailDialog(platform::StartDetached, [](const std::string& name) {
        return platform::FindProcessesByName(name, false);
      }) {}

MailDialog::MailDialog(Starter start, Counter count)
    : start_(std::move(start)), count_(std::move(count)) {}

bool MailDialog::Start(const std::string& programFolder) {
  if (!start_(programFolder + kMailProgram, {}))
    return false;
  open_ = true;
  seen_ = false;
  unseen_ = 0;
  return true;
}

bool MailDialog::Closed() {
  if (!open_)
    return false;
  // Once the program has been seen, the first count of zero means closed. If it never appears, the
  // call numbered kUnseenTicks gives up waiting.
  if (count_(kMailProgram) > 0) {
    seen_ = true;
    return false;
  }
  // The start returns before the program runs under its own name.
  if (!seen_ && ++unseen_ < kUnseenTicks)
    return false;
  // Cleared here, so each start is reported closed once.
  open_ = false;
  return true;
}

}  // namespace korval::display
