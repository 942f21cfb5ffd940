// Processes as the suite starts and ends them: a program is started detached
// from an argument vector (never through a shell) and never waited for; the
// running copies of a program are found by image name over /proc and ended
// with SIGTERM.
#pragma once

#include <string>
#include <vector>

namespace korval::platform {

// Starts program with arguments (argv[1..]) in a session of its own, standard
// input and output on /dev/null, in the calling process's environment. The
// child is never waited for and leaves no zombie behind. False when the
// program could not be started (a missing file among others); callers of the
// design ignore that.
bool StartDetached(const std::string& program, const std::vector<std::string>& arguments);

// The design's process search: the image name of each process (base name of
// /proc/PID/exe without Linux's " (deleted)", /proc/PID/comm when exe cannot
// be read), with a trailing "*32" dropped, cut to its last N characters (N the
// length of name) and compared with name exactly. Each match is counted; with
// end set it is sent SIGTERM (a process that cannot be ended still counts).
// The calling process itself is never ended, nor counted.
int FindProcessesByName(const std::string& name, bool end);

// The arguments (argv[1..]) of each process that FindProcessesByName(name,
// false) counts, so a caller can tell which copy runs for what.
std::vector<std::vector<std::string>> ArgumentsOfProcesses(const std::string& name);

}  // namespace korval::platform
