// The mail settings are Herald's dialog: the display program starts "Herald"
// from its program folder without arguments and, once no Herald runs any
// more, posts service command 5 so that the service reads a changed [Email]
// "Enable".
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace korval::display {

class MailDialog {
 public:
  using Starter = std::function<bool(const std::string&, const std::vector<std::string>&)>;
  using Counter = std::function<int(const std::string&)>;

  // The platform's detached start and process search by default.
  MailDialog();
  MailDialog(Starter start, Counter count);

  // Starts programFolder + "Herald"; false when it could not start.
  bool Start(const std::string& programFolder);
  // At each tick: true once, when the dialog started here has ended.
  bool Closed();
  bool Open() const { return open_; }

 private:
  // A start that is never seen running (it ended at once, or the search
  // missed it) counts as closed after this many ticks.
  static constexpr int kUnseenTicks = 5;

  Starter start_;
  Counter count_;
  bool open_ = false;
  bool seen_ = false;
  int unseen_ = 0;
};

}  // namespace korval::display
