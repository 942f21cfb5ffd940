// SvcKeeper, the command-line service manager: one command word, a few timer
// ticks that install, start, stop, restart or remove the service
// "KORVALdeskService" (program KORVALsvc) or end the kernels, and the end of
// the program. It shows nothing, reports nothing and reads and writes no file
// of the suite. The service control and the process layer come in from
// outside so that tests drive Timer1Timer against scripted ones.
#pragma once

#include <string>
#include <vector>

#include "common/platform/program_names.h"
#include "common/service_control/u_svc.h"

namespace korval::svcctl {

// The detached start and the process search by image name (process.h).
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  virtual bool StartDetached(const std::string& program,
                             const std::vector<std::string>& arguments) = 0;
  virtual int FindProcessesByName(const std::string& name, bool end) = 0;
};

// The real process layer.
ProcessControl& SystemProcesses();

// What a command word does at a tick.
enum class Step {
  None,
  InstallUnlessPresent,         // state 0 and no KORVALsvc running: KORVALsvc /SILENT /Install
  StartIfInstalledNotRunning,   // state neither 0 nor 4: start it under its key name
  StartUnlessRunning,           // state not 4: start it under its key name
  StopServiceAndEndKernels,     // state 4: stop it; then end every KORVALcore
  StopIfRunning,                // state 4: stop it
  UnInstallIfInstalledStopped,  // state neither 0 nor 4: KORVALsvc /SILENT /UnInstall
  EndServiceProcess,            // end every KORVALsvc
};

// One row of the command table: the steps at ticks 0, 2 and 5 and the tick
// after whose step the program ends.
struct CommandRow {
  const char* word;
  Step tick0;
  Step tick2;
  Step tick5;
  int lastTick;
};

// The words are compared exactly (case-sensitive).
inline constexpr CommandRow kCommandTable[] = {
    {"Start", Step::InstallUnlessPresent, Step::None, Step::StartIfInstalledNotRunning, 5},
    {"Stop", Step::StopServiceAndEndKernels, Step::None, Step::None, 0},
    {"Exit", Step::StopServiceAndEndKernels, Step::UnInstallIfInstalledStopped, Step::None, 2},
    {"Restare", Step::StopIfRunning, Step::None, Step::StartUnlessRunning, 5},
    {"Down", Step::EndServiceProcess, Step::None, Step::StartUnlessRunning, 5},
};

class SvcKeeper {
 public:
  // programFolder ends with "/"; arguments: the command line without the
  // program name (only the first is used).
  SvcKeeper(std::string programFolder, std::vector<std::string> arguments,
            const service_control::ServiceControl& control, ProcessControl& processes);

  // One tick: the step of the command word at this tick, then the tick
  // counter rises. After the row's last tick (tick 0 for no word or an
  // unknown one) the program is to end: Terminated() holds.
  void Timer1Timer();
  bool Terminated() const { return terminated_; }
  int TickCount() const { return tickCount_; }

 private:
  void Run(Step step);
  uint32_t State() const;
  void StartService();
  void RunServiceProgram(const char* mode);

  std::string programFolder_;
  const CommandRow* row_ = nullptr;
  const service_control::ServiceControl& control_;
  ProcessControl& processes_;
  int tickCount_ = 0;
  bool terminated_ = false;
};

}  // namespace korval::svcctl
