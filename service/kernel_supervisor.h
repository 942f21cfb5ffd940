// The kernels as the service's own children: each is started in a session of
// its own (so it outlives a stop of the service, as before), reaped when it
// ends, and a kernel that ended without being asked to is started again at
// once, then after 1 s, 5 s, 30 s and every 5 min while it keeps failing; the
// pauses start from the beginning again only after a kernel has run for
// 10 minutes. Kernels ended by the service commands 1, 2 and 3 are released
// first, so that none of those is restarted.
//
// What happens is told once, not at every end: that monitoring of a group
// stopped, at most once an hour that it keeps failing, and that it runs again
// once a restarted kernel has lived kRunsAgainAfter. A kernel that lives but
// has not rewritten its display file for kTickSilence is told once as not
// ticking, and once more when it ticks again. A kernel that lives and ticks
// but whose group port another process holds hears no device (it tries the
// port again every tick): that is told as monitoring stopped with "port 7004
// in use", and as running again once the kernel holds its port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/clock.h"
#include "common/platform/child_process.h"

namespace korval::service {

class ServiceSystem;

// The pause before the start after the first, second, ... end in a row; the
// last one repeats.
inline constexpr std::chrono::seconds kRestartPauses[] = {
    std::chrono::seconds(0), std::chrono::seconds(1), std::chrono::seconds(5),
    std::chrono::seconds(30), std::chrono::minutes(5)};
// A kernel that ran this long before it ended counts as a first failure again.
inline constexpr std::chrono::minutes kSteadyRun{10};
// A restarted kernel that lives this long counts as running again.
inline constexpr std::chrono::seconds kRunsAgainAfter{10};
// A group that keeps failing is told again at most this often.
inline constexpr std::chrono::hours kFailingAgainPause{1};
// A kernel rewrites its display file every second; this long without is told.
inline constexpr std::chrono::seconds kTickSilence{30};
// A kernel binds its port on its first tick; who holds the port is looked at
// this long after its start and then this often.
inline constexpr std::chrono::seconds kPortCheckEvery{5};

// "port 7004 in use": the status of a kernel whose port another process holds.
std::string PortInUseText(uint16_t port);

// The pause before the restart after the endsInRow-th end in a row (from 1).
std::chrono::seconds RestartPause(int endsInRow);
// How a kernel ended, in the words of the reports: "killed by signal 9",
// "exit status 1", or "ended" for a process that was no child of the service.
std::string EndText(const platform::ChildExit& exit);

// What the supervisor tells, for the log and the group's events.
enum class GroupNews { Stopped, FailingAgain, RunsAgain, NotTicking, TickingAgain };
struct GroupReport {
  GroupNews news;
  uint16_t port = 0;
  std::string lastStatus;             // EndText of the last end
  std::string text;                   // the whole sentence
  std::chrono::seconds nextStart{0};  // from now, when it is to start again
  bool kernelRuns = false;            // stopped, though its kernel lives (port in use)
};

class KernelSupervisor {
 public:
  using Teller = std::function<void(const GroupReport&)>;
  // dataRoot: where each group's display file is ("<port>/DisData.Dat").
  KernelSupervisor(ServiceSystem& system, const Clock& clock, std::string program,
                   std::string dataRoot, Teller tell);

  // Starts the group's kernel and watches it; false when it could not be
  // started (it is then tried again after the pauses above).
  bool Start(uint16_t port);
  // The kernels are about to be ended on purpose (commands 1, 2, 3): none of
  // them is restarted, and each is reaped quietly once it has ended.
  void Release();
  // Reaps the kernels that ended and starts those whose pause is over; each
  // tick and whenever a child may have ended.
  void Tick();

  struct Kernel {
    uint16_t port = 0;
    pid_t pid = 0;  // 0 while it waits for its restart
    SteadyTime startedAt{};
    int endsInRow = 0;
    std::optional<SteadyTime> restartAt;
    std::string lastStatus;
    bool down = false;  // told as stopped, not yet as running again
    std::optional<SteadyTime> lastTold;
    std::optional<int64_t> displayStamp;  // the display file's last change seen
    SteadyTime displaySeen{};             // when it was seen to change
    bool notTicking = false;              // told as not ticking
    bool portTaken = false;               // its port was last seen held by another
    SteadyTime portChecked{};
  };
  const std::vector<Kernel>& Kernels() const { return kernels_; }

 private:
  void Launch(Kernel& kernel, SteadyTime now);
  void Ended(Kernel& kernel, std::string status, SteadyTime now);
  void Tell(Kernel& kernel, GroupNews news, SteadyTime now);
  void WatchTicks(Kernel& kernel, SteadyTime now);
  void WatchPort(Kernel& kernel, SteadyTime now);

  ServiceSystem& system_;
  const Clock& clock_;
  std::string program_;
  std::string dataRoot_;
  Teller tell_;
  std::vector<Kernel> kernels_;
  std::vector<pid_t> released_;
};

}  // namespace korval::service
