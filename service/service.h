// TKORVALdeskService, the service host: once a second Timer1Timer prepares
// the data root (first tick), keeps "LastEvent.Txt" short, obeys the service
// command file and, on the third tick, starts one kernel per line of
// "GroupList.txt", which it then watches and restarts when one ends
// (KernelSupervisor); the mail follows the event journal. The processes it
// starts and ends, and the waits between kernel starts, go through
// ServiceSystem so that tests record them instead.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/clock.h"
#include "common/formats/data_root.h"
#include "common/platform/child_process.h"
#include "common/platform/program_names.h"
#include "common/platform/udp_port.h"
#include "common/formats/system_settings.h"
#include "service/faults.h"
#include "service/group_events.h"
#include "service/kernel_supervisor.h"
#include "service/mailing.h"

namespace korval::service {

inline constexpr std::chrono::milliseconds kKernelStartPause{500};
// How long StopKernels waits for the ended kernels to be gone, so that a new
// kernel finds its group port free.
inline constexpr std::chrono::milliseconds kKernelStopWait{3000};

class ServiceSystem {
 public:
  virtual ~ServiceSystem() = default;
  virtual bool StartDetached(const std::string& program,
                             const std::vector<std::string>& arguments) = 0;
  virtual int FindProcessesByName(const std::string& name, bool end) = 0;
  // The arguments (without the program) of each process the search would count.
  virtual std::vector<std::vector<std::string>> ArgumentsOfProcesses(const std::string& name) = 0;
  // Blocks the tick for duration.
  virtual void Wait(std::chrono::milliseconds duration) = 0;
  // A child that the service reaps itself (the notifiers), with input on its
  // standard input when given; its pid, or -1 when it could not be started.
  virtual pid_t StartChild(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string* input) = 0;
  // How it ended, once it has; nullopt while it runs.
  virtual std::optional<platform::ChildExit> ReapChild(pid_t pid) = 0;
  virtual void EndChild(pid_t pid, bool hard) = 0;
  // Who holds UDP port, compared with process pid (a kernel and its group port).
  virtual platform::PortHolder WhoHoldsUdpPort(uint16_t port, pid_t pid) = 0;
};

// The real processes and a real sleep.
class PlatformSystem final : public ServiceSystem {
 public:
  bool StartDetached(const std::string& program,
                     const std::vector<std::string>& arguments) override;
  int FindProcessesByName(const std::string& name, bool end) override;
  std::vector<std::vector<std::string>> ArgumentsOfProcesses(const std::string& name) override;
  void Wait(std::chrono::milliseconds duration) override;
  pid_t StartChild(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string* input) override;
  std::optional<platform::ChildExit> ReapChild(pid_t pid) override;
  void EndChild(pid_t pid, bool hard) override;
  platform::PortHolder WhoHoldsUdpPort(uint16_t port, pid_t pid) override;
};

struct ServiceFolders {
  std::string programFolder;  // ends with "/"
  std::string dataRoot;       // ends with "/"
  char listSeparator = ',';
  // The machine's settings ([Notify]); tests give their own file and owner.
  std::string systemSettings = kSystemSettingsPath;
  std::optional<unsigned> systemSettingsOwner{};
  // The system's language, for a group's events when [Main] names none.
  uint16_t systemLanguageId = 1033;
};

class TKORVALdeskService {
 public:
  // info takes the trace of the mail (a line per mail and per failure).
  TKORVALdeskService(ServiceSystem& system, ServiceFolders folders, FaultReports::Reporter report,
                     const Clock& clock = DefaultClock(), FaultReports::Reporter info = {});

  static const Clock& DefaultClock();

  void Timer1Timer();
  void StartKernels();
  void StopKernels();
  void LoadMailSwitch();
  // The event journal grew (the loop's notice of an append).
  void JournalChanged();
  // A child may have ended.
  void ChildEnded();

  int32_t TickCount() const { return tickCount_; }
  bool Prepared() const { return prepared_; }
  uint8_t MailSwitch() const { return mailSwitch_; }
  const std::string& RememberedEventLine() const { return rememberedEventLine_; }
  const Mailing& Mail() const { return mailing_; }
  const KernelSupervisor& Supervisor() const { return supervisor_; }

 private:
  void Tick();
  void Prepare();
  void WatchEventLine();
  void TakeServiceCommand();
  void CleanUp();
  void TellGroup(const GroupReport& report);
  NotifySettings LoadNotifySettings();

  ServiceSystem& system_;
  ServiceFolders folders_;
  FaultReports faults_;
  FaultReports::Reporter error_;
  FaultReports::Reporter info_;
  int32_t tickCount_ = 0;
  bool prepared_ = false;
  uint8_t mailSwitch_ = 0;
  std::string rememberedEventLine_;
  Mailing mailing_;
  GroupEvents groupEvents_;
  KernelSupervisor supervisor_;
};

}  // namespace korval::service
