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

// The exit status once the child has ended (128 + the signal when a signal
// ended it), reaping it; nullopt while it runs.
std::optional<int> ReapChild(pid_t pid);

// SIGTERM, or SIGKILL when hard; nothing for a pid of 0 or less.
void EndChild(pid_t pid, bool hard);

}  // namespace korval::platform
