// korvalctl: what an operator needs of the suite from a terminal. It reads the
// outputs (the display file, the event files) and writes the inputs (device
// lists, per-device settings, group list, command files) in the suite's own
// formats, so that it can stand in for the outside display program.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/base/clock.h"

namespace korval::ctl {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // a file could not be read or written
inline constexpr int kExitUsage = 2;   // bad arguments or bad input

// What the process gives the tool; tests give their own.
struct Environment {
  std::string programFolder;               // ends with "/"; holds "UserPath.dat"
  std::optional<std::string> rootFromEnv;  // KORVAL_ROOT
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  const Clock* clock = nullptr;
  bool outIsTerminal = false;
  // Waits about one second between two rounds of --watch and --follow; false
  // ends the loop (Ctrl-C, or a test that has seen enough).
  std::function<bool()> waitOneSecond;
  // The time that file modification times are compared with (the display
  // file's freshness); empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> fileTimeNow;
  // Waits between two looks at a kernel command file that still holds the
  // previous command (the time is measured on clock); empty: a real sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Tells a running tray manager that [Main] changed; empty: over the session
  // D-Bus. Gives false with *error set when one runs but was not told.
  std::function<bool(std::string* error)> tellTrayManager;
  // Where "settings password" reads the password; empty: standard input.
  std::istream* in = nullptr;
  // The key file beside which the sealing key pair lives; empty: the
  // machine's (common/platform/secret.h).
  std::string secretKeyPath;
  // Root's own settings file and the user besides root who may own it;
  // empty: "/etc/KORVALdesk/KORVALdesk.conf", root only.
  std::string systemSettingsPath;
  std::optional<unsigned> systemSettingsOwner;
  // Called once the data root is known and before it is touched (not for
  // help, nor for the service words that only talk to systemd); false ends
  // the run (exit 1) after it has said why. Empty: nothing is done.
  std::function<bool(const std::string& dataRoot)> dropRoot;
};

int Run(const std::vector<std::string>& args, const Environment& env);

}  // namespace korval::ctl
