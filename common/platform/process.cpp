// Detached starts, runs that are waited for, and the process search over /proc.
//
// A detached start forks a short-lived intermediate process that spawns the
// program in a session of its own and ends at once; the caller reaps the
// intermediate, so the program is adopted by init (or the service manager)
// and never becomes a zombie of the caller, whatever it runs for.
#include "common/platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

extern char** environ;

namespace korval::platform {
namespace {

constexpr int kSpawnFailed = 127;

// The argument vector of a start: program, then arguments, then null. The
// words stay owned by the caller's vector.
std::vector<char*> ArgumentVector(std::vector<std::string>& words) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

int SpawnClean(const std::string& program, char* const argv[], int inputFd, bool quiet,
               bool ownSession, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0)
    return ENOMEM;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return ENOMEM;
  }
  if (inputFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, inputFd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownSession)
    flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);
  const int error = posix_spawn(pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

namespace {

// Waits for child, through signals that interrupt the wait; false when it
// cannot be waited for.
bool Wait(pid_t child, int* status) {
  while (waitpid(child, status, 0) < 0) {
    if (errno != EINTR)
      return false;
  }
  return true;
}

// Runs in the intermediate child: spawn the program and tell the parent by
// the exit status whether that worked.
[[noreturn]] void SpawnAndExit(const std::string& program, char* const argv[]) {
  pid_t pid = 0;
  _exit(SpawnClean(program, argv, -1, true, true, &pid) == 0 ? 0 : kSpawnFailed);
}

// True for a process that has ended and waits to be reaped (or is being
// removed): state Z or X in /proc/PID/stat, after the command name in
// parentheses (which may hold any character, ")" among them).
bool HasEnded(const std::string& pidText) {
  char text[512];
  const int fd = open(("/proc/" + pidText + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return true;  // gone already
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0)
    return true;
  const std::string_view stat(text, static_cast<size_t>(length));
  const auto paren = stat.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= stat.size())
    return false;
  const char state = stat[paren + 2];
  return state == 'Z' || state == 'X';
}

// Image name of a process as the search sees it; empty when the process is gone.
std::string ImageName(const std::string& pidText) {
  std::string base = "/proc/" + pidText;
  char target[4096];
  ssize_t length = readlink((base + "/exe").c_str(), target, sizeof target);
  if (length > 0) {
    std::string path(target, static_cast<size_t>(length));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
      path.resize(path.size() - kDeleted.size());
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  std::ifstream comm(base + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

bool IsNumber(const char* text) {
  if (*text == '\0')
    return false;
  for (; *text; ++text)
    if (*text < '0' || *text > '9')
      return false;
  return true;
}

}  // namespace

bool StartDetached(const std::string& program, const std::vector<std::string>& arguments) {
  // The argument vector is built before the fork: the child only spawns.
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  const std::vector<char*> argv = ArgumentVector(words);

  pid_t intermediate = fork();
  if (intermediate < 0)
    return false;
  if (intermediate == 0)
    SpawnAndExit(program, argv.data());

  int status = 0;
  return Wait(intermediate, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ProgramOutcome RunAndWait(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  const std::vector<char*> argv = ArgumentVector(words);
  ProgramOutcome outcome;
  pid_t pid = -1;
  if (const int error = SpawnClean(program, argv.data(), -1, false, false, &pid); error != 0) {
    outcome.error = "cannot run " + program + ": " + std::strerror(error);
    return outcome;
  }
  outcome.started = true;
  int status = 0;
  if (!Wait(pid, &status)) {
    outcome.error = "lost " + program + ": " + std::strerror(errno);
    return outcome;
  }
  if (WIFSIGNALED(status)) {
    outcome.error = program + " was ended by signal " + std::to_string(WTERMSIG(status));
    return outcome;
  }
  outcome.exited = true;
  outcome.exitStatus = WEXITSTATUS(status);
  if (outcome.exitStatus != 0)
    outcome.error = program + " failed (status " + std::to_string(outcome.exitStatus) + ")";
  return outcome;
}

namespace {

// Calls found(pid) for each process but the caller whose image name matches.
template <typename Found>
void ForEachMatch(const std::string& name, Found found) {
  // Every image name ends with the empty name: that would end every process.
  if (name.empty())
    return;
  DIR* proc = opendir("/proc");
  if (proc == nullptr)
    return;
  const pid_t self = getpid();
  while (dirent* entry = readdir(proc)) {
    if (!IsNumber(entry->d_name))
      continue;
    pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid == self || HasEnded(entry->d_name))
      continue;
    std::string image = ImageName(entry->d_name);
    if (image.size() > 260)
      image.resize(260);
    if (image.size() > 3 && image.ends_with("*32"))
      image.resize(image.size() - 3);
    if (image.size() > name.size())
      image = image.substr(image.size() - name.size());
    if (image == name)
      found(pid);
  }
  closedir(proc);
}

}  // namespace

int FindProcessesByName(const std::string& name, bool end) {
  int count = 0;
  ForEachMatch(name, [&](pid_t pid) {
    ++count;
    if (end)
      kill(pid, SIGTERM);
  });
  return count;
}

std::vector<std::vector<std::string>> ArgumentsOfProcesses(const std::string& name) {
  std::vector<std::vector<std::string>> result;
  ForEachMatch(name, [&](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> words;
    for (std::string word; std::getline(in, word, '\0');)
      words.push_back(word);
    if (!words.empty())
      words.erase(words.begin());
    result.push_back(std::move(words));
  });
  return result;
}

}  // namespace korval::platform
