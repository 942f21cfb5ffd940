// Processes as the suite starts and ends them: a program is started from an
// argument vector (never through a shell), either detached and never waited
// for, or waited for until it ends; the running copies of a program are found
// by image name over /proc and ended with SIGTERM.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace korval::platform {

// Spawns program (argv: program, arguments, null) with standard input from
// inputFd (or /dev/null when it is -1), output to /dev/null when quiet, the
// caller's other descriptors (locked files among them) closed, every signal
// at its default and none blocked (the caller's handlers and blocked signals
// are its own business), in a session of its own when ownSession. Returns
// posix_spawn's error; *pid is the child's on success.
int SpawnClean(const std::string& program, char* const argv[], int inputFd, bool quiet,
               bool ownSession, pid_t* pid);

// Starts program with arguments (argv[1..]) in a session of its own, standard
// input and output on /dev/null, in the calling process's environment. The
// child is never waited for and leaves no zombie behind. False when the
// program could not be started (a missing file among others); callers of the
// design ignore that.
bool StartDetached(const std::string& program, const std::vector<std::string>& arguments);

// How a program run by RunAndWait ended.
struct ProgramOutcome {
  bool started = false;  // false: it could not be run (error says why)
  bool exited = false;   // ended by itself (not by a signal)
  int exitStatus = -1;
  std::string error;     // empty when it exited with status 0

  bool ok() const { return exited && exitStatus == 0; }
};

// Runs program with arguments (argv[1..]) and waits until it has ended:
// standard input on /dev/null, output and errors the caller's, the caller's
// other descriptors closed, every signal at its default and none blocked, so
// the caller's handlers (SIGTERM on its loop) do not carry over.
ProgramOutcome RunAndWait(const std::string& program, const std::vector<std::string>& arguments);

// The design's process search: the image name of each process (base name of
// /proc/PID/exe without Linux's " (deleted)", /proc/PID/comm when exe cannot
// be read), with a trailing "*32" dropped, cut to its last N characters (N the
// length of name) and compared with name exactly. A process that has ended
// but is not yet reaped (a zombie) is no longer running and never matches.
// Each match is counted; with
// end set it is sent SIGTERM (a process that cannot be ended still counts).
// The calling process itself is never ended, nor counted.
int FindProcessesByName(const std::string& name, bool end);

// The arguments (argv[1..]) of each process that FindProcessesByName(name,
// false) counts, so a caller can tell which copy runs for what.
std::vector<std::vector<std::string>> ArgumentsOfProcesses(const std::string& name);

}  // namespace korval::platform
