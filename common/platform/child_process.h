// Children that a program starts and reaps itself, so that it learns how
// each one ended (the service's notifiers): started from an argument vector,
// never through a shell, in a session of their own, with standard output and
// error on /dev/null and standard input from the bytes given (or /dev/null).
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace korval::platform {

// The child's pid, or -1 when it could not be started (a missing file among
// others). input, when given, is what the child reads on standard input; it
// is held in memory (a sealed memory file), so no write ever blocks the caller.
pid_t StartChild(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string* input = nullptr);

// How a child ended: by itself with an exit status, or by a signal; or
// unknown when it is not (or no longer) a child of the caller, so there was
// nothing to wait for.
struct ChildExit {
  bool known = true;
  int exitStatus = 0;  // when it exited by itself
  int signal = 0;      // the signal that ended it; 0 when it exited

  bool Signaled() const { return signal != 0; }
  // One number in the shell's form: the status, or 128 + the signal
  // (127 when unknown).
  int Code() const { return !known ? 127 : signal != 0 ? 128 + signal : exitStatus; }
  bool operator==(const ChildExit&) const = default;
};

// How the child ended once it has, reaping it; nullopt while it runs.
std::optional<ChildExit> ReapChild(pid_t pid);

// SIGTERM, or SIGKILL when hard; nothing for a pid of 0 or less.
void EndChild(pid_t pid, bool hard);

}  // namespace korval::platform
