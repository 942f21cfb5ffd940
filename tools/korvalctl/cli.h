// korvalctl: what an operator needs of the suite from a terminal. It reads the
// outputs (the display file, the event files) and writes the inputs (device
// lists, per-device settings, group list, command files) in the suite's own
// formats, so that it can stand in for the outside display program.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"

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
};

int Run(const std::vector<std::string>& args, const Environment& env);

}  // namespace korval::ctl
