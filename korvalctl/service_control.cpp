// The friendly face of SvcKeeper: each word runs SvcKeeper once with its
// command word, waits until it has ended, gives the service a few seconds to
// settle and says in words what state it is in. The state comes from the
// service manager's own operations (systemd), never from SvcKeeper's output,
// which has none.
#include "korvalctl/service_control.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "common/service_control/systemd_control.h"

extern char** environ;

namespace korval::ctl {
namespace {

struct ServiceControlWord {
  const char* word;
  const char* keeperWord;                  // nullptr: only the state is shown
  std::initializer_list<uint32_t> wanted;  // states that mean done; empty: any
};

// "install" and "start" are both SvcKeeper's Start: it installs a service
// that is not installed (which then starts itself) and starts one that is
// installed but not running.
constexpr ServiceControlWord kWords[] = {
    {"install", "Start", {svcctl::SERVICE_RUNNING}},
    {"start", "Start", {svcctl::SERVICE_RUNNING}},
    {"stop", "Stop", {svcctl::SERVICE_STOPPED, 0}},
    {"restart", "Restare", {svcctl::SERVICE_RUNNING}},
    {"remove", "Exit", {0}},
    {"status", nullptr, {}},
};

// How long the state may take to become the wanted one after SvcKeeper has
// ended (an install runs detached and starts the service itself).
constexpr int kSettleSeconds = 15;

const ServiceControlWord* FindWord(const std::string& word) {
  for (const ServiceControlWord& w : kWords) {
    if (word == w.word)
      return &w;
  }
  return nullptr;
}

std::string StateText(uint32_t state) {
  switch (state) {
    case 0:
      return "not installed (or systemd cannot be reached)";
    case svcctl::SERVICE_STOPPED:
      return "stopped";
    case svcctl::SERVICE_START_PENDING:
      return "starting";
    case svcctl::SERVICE_STOP_PENDING:
      return "stopping";
    case svcctl::SERVICE_RUNNING:
      return "running";
    default:
      return "state " + std::to_string(state);
  }
}

bool Wanted(const ServiceControlWord& w, uint32_t state) {
  if (w.wanted.size() == 0)
    return true;
  for (uint32_t s : w.wanted) {
    if (s == state)
      return true;
  }
  return false;
}

// Runs program with one argument and waits until it ends; false (and why)
// when it cannot be run or does not end normally.
bool RunAndWait(const std::string& program, const std::string& argument, std::string* why) {
  std::vector<std::string> argv = {program, argument};
  std::vector<char*> args = {argv[0].data(), argv[1].data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    *why = "cannot run " + program + ": " + std::strerror(error);
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *why = "lost " + program;
      return false;
    }
  }
  if (!WIFEXITED(status)) {
    *why = program + " did not end normally";
    return false;
  }
  return true;
}

}  // namespace

const char* const kServiceControlHelp = R"(
The service itself (KORVALdeskService), through SvcKeeper beside korvalctl;
each waits for SvcKeeper and then says the state of the service:

  install            SvcKeeper Start: registers the service, which starts itself
  start              SvcKeeper Start: starts the installed service
  stop               SvcKeeper Stop: ends the kernels and stops the service
  restart            SvcKeeper Restare: stops the service and starts it again
  remove             SvcKeeper Exit: ends the kernels, stops and removes the service
  status             only says the state

SvcKeeper's other word, Down, ends the service's process by force and starts
the service again. Exit status 1 when the service is not in the state asked
for (systemd needs root for install, start, stop and remove).
)";

bool IsServiceControlWord(const std::string& word) {
  return FindWord(word) != nullptr;
}

int ServiceControlCommand(const Context& ctx, const std::string& word) {
  const ServiceControlWord* w = FindWord(word);
  if (w == nullptr)
    return Usage(ctx, "unknown service action \"" + word + "\"");
  const svcctl::ServiceControl& control = svcctl::SystemServiceControl();
  if (w->keeperWord != nullptr) {
    std::string why;
    if (!RunAndWait(ctx.env.programFolder + "SvcKeeper", w->keeperWord, &why))
      return Failed(ctx, why);
  }
  uint32_t state = svcctl::ServiceState("", svcctl::kServiceName, control);
  for (int i = 0; i < kSettleSeconds && !Wanted(*w, state); ++i) {
    if (!ctx.env.waitOneSecond || !ctx.env.waitOneSecond())
      break;
    state = svcctl::ServiceState("", svcctl::kServiceName, control);
  }
  ctx.out() << svcctl::kServiceName << ": " << StateText(state) << "\n";
  if (Wanted(*w, state))
    return kExitOk;
  if (geteuid() != 0)
    ctx.err() << "korvalctl: not in the state asked for; systemd needs root for this\n";
  return kExitFailed;
}

}  // namespace korval::ctl
