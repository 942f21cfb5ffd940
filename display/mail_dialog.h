// The mail settings are Herald's dialog: the display program starts "Herald"
// from its program folder without arguments and, once that dialog has closed,
// posts service command 5 so that the service reads a changed [Email] "Enable".
#pragma once

#include <sys/types.h>

#include <string>

namespace korval::display {

class MailDialog {
 public:
  // Starts programFolder + "Herald" detached; false when it could not start.
  bool Start(const std::string& programFolder);
  // True once after the dialog started here has ended: the tick then posts
  // the command.
  bool Closed();
  bool Open() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

// Whether process pid still runs the program of that name (a pid that a new
// process took over does not count).
bool ProcessRuns(pid_t pid, const std::string& name);

}  // namespace korval::display
