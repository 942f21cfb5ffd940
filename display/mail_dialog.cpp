#include "display/mail_dialog.h"

#include <QProcess>
#include <QString>
#include <fstream>
#include <string>

namespace korval::display {

bool ProcessRuns(pid_t pid, const std::string& name) {
  // The second field of /proc/PID/stat is the command name in parentheses,
  // the third the state; a zombie has ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text))
    return false;
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= text.size())
    return false;
  const std::string command = text.substr(open + 1, close - open - 1);
  // The kernel keeps 15 characters of the name.
  return command == name.substr(0, 15) && text[close + 2] != 'Z';
}

bool MailDialog::Start(const std::string& programFolder) {
  qint64 pid = 0;
  if (!QProcess::startDetached(QString::fromStdString(programFolder + "Herald"), {},
                               QString::fromStdString(programFolder), &pid) ||
      pid <= 0) {
    return false;
  }
  pid_ = static_cast<pid_t>(pid);
  return true;
}

bool MailDialog::Closed() {
  if (pid_ <= 0 || ProcessRuns(pid_, "Herald"))
    return false;
  pid_ = 0;
  return true;
}

}  // namespace korval::display
