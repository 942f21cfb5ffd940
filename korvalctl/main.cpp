// korvalctl: wires the process to the tool: arguments, the terminal, the
// clock, and Ctrl-C, which ends --watch and --follow between two rounds.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "common/base/clock.h"
#include "common/platform/platform.h"
#include "common/platform/privileges.h"
#include "korvalctl/cli.h"

namespace {

// Written in a signal handler and polled by ordinary code, so it needs a type that a handler may
// store to and reads that are not optimised away.
volatile std::sig_atomic_t stopRequested = 0;

void RequestStop(int) {
  stopRequested = 1;
}

bool WaitOneSecond() {
  // Ten short sleeps instead of one long one, so that Ctrl-C ends the wait after about a tenth of
  // a second at most.
  for (int i = 0; i < 10 && !stopRequested; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return !stopRequested;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, RequestStop);
  std::signal(SIGTERM, RequestStop);
  korval::SystemClock clock;
  korval::ctl::Environment env;
  env.programFolder = korval::platform::ProgramFolder();
  // std::getenv gives null for an unset variable, which must not be assigned to a string.
  if (const char* root = std::getenv("KORVAL_ROOT"))
    env.rootFromEnv = root;
  env.out = &std::cout;
  env.err = &std::cerr;
  env.clock = &clock;
  env.outIsTerminal = isatty(STDOUT_FILENO) == 1;
  env.waitOneSecond = WaitOneSecond;
  env.dropRoot = [](const std::string& dataRoot) {
    const korval::PrivilegeDrop drop = korval::DropToDataRootOwner(dataRoot, "korvalctl");
    if (!drop.message.empty())
      std::cerr << drop.message << "\n";
    // Only a refusal gives false; with another outcome the message, if there is one, is just a
    // note.
    return drop.outcome != korval::PrivilegeDrop::Outcome::Refused;
  };
  return korval::ctl::Run(std::vector<std::string>(argv + 1, argv + argc), env);
}
