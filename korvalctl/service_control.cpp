// The friendly face of SvcKeeper: each word runs SvcKeeper once with its
// command word, waits until it has ended, gives the service a few seconds to
// settle and says in words what state it is in. The state comes from the
// service manager's own operations (systemd), never from SvcKeeper's output,
// which has none.
#include "korvalctl/service_control.h"

#include <unistd.h>

#include <initializer_list>
#include <ostream>
#include <vector>

#include "common/platform/process.h"
#include "common/platform/program_names.h"
#include "common/service_control/systemd_control.h"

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
    {"install", "Start", {service_control::SERVICE_RUNNING}},
    {"start", "Start", {service_control::SERVICE_RUNNING}},
    {"stop", "Stop", {service_control::SERVICE_STOPPED, 0}},
    {"restart", "Restare", {service_control::SERVICE_RUNNING}},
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
    case service_control::SERVICE_STOPPED:
      return "stopped";
    case service_control::SERVICE_START_PENDING:
      return "starting";
    case service_control::SERVICE_STOP_PENDING:
      return "stopping";
    case service_control::SERVICE_RUNNING:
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

}  // namespace

const char* const kServiceControlHelp = R"(
The service itself (KORVALdeskService), through SvcKeeper beside korvalctl;
each waits for SvcKeeper and then says the state of the service:

  install            SvcKeeper Start: registers the service, which starts itself
  start              SvcKeeper Start: starts the installed service
  stop               SvcKeeper Stop: ends the kernels and stops the service
  restart            SvcKeeper Restare: stops the service and starts it again
  remove             SvcKeeper Exit: ends the kernels, stops and removes the
                     service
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
  const service_control::ServiceControl& control = service_control::SystemServiceControl();
  if (w->keeperWord != nullptr) {
    // SvcKeeper's exit status says nothing: the state below does.
    const platform::ProgramOutcome keeper =
        platform::RunAndWait(ctx.env.programFolder + "SvcKeeper", {w->keeperWord});
    if (!keeper.exited)
      return Failed(ctx, keeper.error);
  }
  uint32_t state = service_control::ServiceState("", kServiceName, control);
  for (int i = 0; i < kSettleSeconds && !Wanted(*w, state); ++i) {
    if (!ctx.env.waitOneSecond || !ctx.env.waitOneSecond())
      break;
    state = service_control::ServiceState("", kServiceName, control);
  }
  ctx.out() << kServiceName << ": " << StateText(state) << "\n";
  if (Wanted(*w, state))
    return kExitOk;
  if (geteuid() != 0)
    ctx.err() << "korvalctl: not in the state asked for; systemd needs root for this\n";
  return kExitFailed;
}

}  // namespace korval::ctl
