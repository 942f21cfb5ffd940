/*
 * Carries out one command word as steps spread over timer ticks. The word is looked up once, at
 * construction, and its table row then decides which step Timer1Timer passes to Run at ticks 0, 2
 * and 5. Most steps first ask for the service's current state and do nothing when it doesn't fit.
 * The result of one step reaches the next only through that state, and the ticks between them give
 * a detached service program time to work.
 */
#include "svcctl/svc_keeper.h"

#include "common/platform/process.h"

namespace korval::svcctl {
namespace {

class RealProcesses final : public ProcessControl {
 public:
  bool StartDetached(const std::string& program,
                     const std::vector<std::string>& arguments) override {
    return platform::StartDetached(program, arguments);
  }
  int FindProcessesByName(const std::string& name, bool end) override {
    return platform::FindProcessesByName(name, end);
  }
};

// The result points into the constant table, so it stays valid after the arguments are gone. No
// argument and an unknown word both give nullptr.
const CommandRow* FindCommand(const std::vector<std::string>& arguments) {
  if (arguments.empty())
    return nullptr;
  for (const CommandRow& row : kCommandTable) {
    if (arguments.front() == row.word)
      return &row;
  }
  return nullptr;
}

}  // namespace

// Built at the first call and kept until the program ends, so the reference that SvcKeeper stores
// stays good.
ProcessControl& SystemProcesses() {
  static RealProcesses processes;
  return processes;
}

SvcKeeper::SvcKeeper(std::string programFolder, std::vector<std::string> arguments,
                     const service_control::ServiceControl& control, ProcessControl& processes)
    : programFolder_(std::move(programFolder)),
      row_(FindCommand(arguments)),
      control_(control),
      processes_(processes) {}

// With "Exit", tick 0 stops the service and ends the kernels, tick 1 does nothing, and tick 2
// uninstalls and sets terminated_; later calls return at once.
void SvcKeeper::Timer1Timer() {
  if (terminated_)
    return;
  // Nothing is reported; a step that fails still lets the program end at its tick.
  try {
    if (row_ != nullptr) {
      switch (tickCount_) {
        case 0:
          Run(row_->tick0);
          break;
        case 2:
          Run(row_->tick2);
          break;
        case 5:
          Run(row_->tick5);
          break;
        default:
          break;
      }
    }
  } catch (...) {
  }
  // Stands outside the try, so a step that throws still counts its tick. The null test must come
  // first, because lastTick is read through row_.
  if (row_ == nullptr || tickCount_ >= row_->lastTick)
    terminated_ = true;
  ++tickCount_;
}

void SvcKeeper::Run(Step step) {
  switch (step) {
    case Step::None:
      return;
    // The search only counts here (false), so a service program that is already running blocks a
    // second install.
    case Step::InstallUnlessPresent:
      if (State() == 0 && processes_.FindProcessesByName(kServiceProgram, false) == 0)
        RunServiceProgram("/Install");
      return;
    // The state is read once, so both tests judge the same answer.
    case Step::StartIfInstalledNotRunning: {
      const uint32_t state = State();
      if (state != 0 && state != service_control::SERVICE_RUNNING)
        StartService();
      return;
    }
    // Unlike the step above, state 0 also leads to a start attempt.
    case Step::StartUnlessRunning:
      if (State() != service_control::SERVICE_RUNNING)
        StartService();
      return;
    case Step::StopServiceAndEndKernels:
      // The service restarts a kernel that ends; stopped first, no
      // supervisor is running while they end.
      if (State() == service_control::SERVICE_RUNNING)
        service_control::StopServiceAndWait("", kServiceName, control_);
      // Reached as well when the service was not running, so leftover kernels are ended too.
      processes_.FindProcessesByName(kKernelProgram, true);
      return;
    case Step::StopIfRunning:
      if (State() == service_control::SERVICE_RUNNING)
        service_control::StopServiceAndWait("", kServiceName, control_);
      return;
    // A service still running at this tick is left installed.
    case Step::UnInstallIfInstalledStopped: {
      const uint32_t state = State();
      if (state != 0 && state != service_control::SERVICE_RUNNING)
        RunServiceProgram("/UnInstall");
      return;
    }
    case Step::EndServiceProcess:
      processes_.FindProcessesByName(kServiceProgram, true);
      return;
  }
}

uint32_t SvcKeeper::State() const {
  return service_control::ServiceState("", kServiceName, control_);
}

// The service is started under the key name of its display name; the result
// of the wait is not used.
void SvcKeeper::StartService() {
  service_control::StartServiceAndWait(
      "", service_control::ServiceKeyName("", kServiceName, control_), control_);
}

void SvcKeeper::RunServiceProgram(const char* mode) {
  processes_.StartDetached(programFolder_ + kServiceProgram, {"/SILENT", mode});
}

}  // namespace korval::svcctl
