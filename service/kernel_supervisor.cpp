/*
 * Keeps one watched entry per started kernel and drives them all from Tick. For each entry a pass
 * reaps an ended process, starts it again when its pause is over, looks at its port, and then
 * checks that its display file still changes. Ended plans the restart and Launch carries it out; a
 * start that fails goes through Ended too, so it gets the same pauses. The flags down, portTaken
 * and notTicking remember what was found or told, so that Tell speaks on a change and not at every
 * tick.
 */
#include "service/kernel_supervisor.h"

#include <algorithm>

#include "common/formats/display_file.h"
#include "common/platform/files.h"
#include "service/service.h"

namespace korval::service {

// The first end gives index 0 and no pause, the second 1 s, the fifth 5 min, and the ninth is
// capped to the same last entry. Values below 1 are caught before the cast, where they would wrap
// to a huge index.
std::chrono::seconds RestartPause(int endsInRow) {
  const size_t last = std::size(kRestartPauses) - 1;
  const size_t index = endsInRow <= 1 ? 0 : std::min(static_cast<size_t>(endsInRow - 1), last);
  return kRestartPauses[index];
}

std::string EndText(const platform::ChildExit& exit) {
  if (!exit.known)
    return "ended";
  if (exit.Signaled())
    return "killed by signal " + std::to_string(exit.signal);
  return "exit status " + std::to_string(exit.exitStatus);
}

std::string PortInUseText(uint16_t port) {
  return "port " + std::to_string(port) + " in use";
}

KernelSupervisor::KernelSupervisor(ServiceSystem& system, const Clock& clock, std::string program,
                                   std::string dataRoot, Teller tell)
    : system_(system),
      clock_(clock),
      program_(std::move(program)),
      dataRoot_(std::move(dataRoot)),
      tell_(std::move(tell)) {}

bool KernelSupervisor::Start(uint16_t port) {
  // A group listed twice gets one kernel per line, as before; each is watched.
  Kernel& kernel = kernels_.emplace_back();
  // The reference is good only until kernels_ grows again, so it must not be kept beyond this
  // call. An entry whose start fails stays in the list with its restart planned.
  kernel.port = port;
  Launch(kernel, clock_.Monotonic());
  return kernel.pid > 0;
}

// Must come before the kernels are ended, or a Tick in between would take their ends for failures
// and restart them. Entries waiting for a restart are dropped along with their plan.
void KernelSupervisor::Release() {
  for (const Kernel& kernel : kernels_)
    if (kernel.pid > 0)
      released_.push_back(kernel.pid);
  kernels_.clear();
}

void KernelSupervisor::Launch(Kernel& kernel, SteadyTime now) {
  kernel.restartAt.reset();
  // Set before the start is tried, so that a failed start counts as a run of no length and cannot
  // reset endsInRow.
  kernel.startedAt = now;
  kernel.displaySeen = now;  // a new kernel has its 30 s to tick
  kernel.pid = system_.StartChild(program_, {std::to_string(kernel.port)}, nullptr);
  if (kernel.pid <= 0) {
    kernel.pid = 0;
    Ended(kernel, "cannot start \"" + program_ + "\"", now);
  }
}

void KernelSupervisor::Ended(Kernel& kernel, std::string status, SteadyTime now) {
  kernel.pid = 0;
  // Reset before the count goes up: after a run of 10 minutes this end is number 1 again and its
  // pause is 0.
  if (now - kernel.startedAt >= kSteadyRun)
    kernel.endsInRow = 0;
  ++kernel.endsInRow;
  kernel.lastStatus = std::move(status);
  kernel.restartAt = now + RestartPause(kernel.endsInRow);
  if (!kernel.down) {
    kernel.down = true;
    Tell(kernel, GroupNews::Stopped, now);
  } else if (kernel.lastTold && now - *kernel.lastTold >= kFailingAgainPause) {
    Tell(kernel, GroupNews::FailingAgain, now);
  }
}

void KernelSupervisor::Tell(Kernel& kernel, GroupNews news, SteadyTime now) {
  kernel.lastTold = now;
  if (!tell_)
    return;
  const std::string group = "Monitoring of group " + std::to_string(kernel.port);
  const std::string kernelOf = "The kernel of group " + std::to_string(kernel.port);
  GroupReport report{news, kernel.port, kernel.lastStatus, {}, {}, kernel.pid > 0};
  if (kernel.restartAt)
    report.nextStart = std::chrono::duration_cast<std::chrono::seconds>(*kernel.restartAt - now);
  switch (news) {
    case GroupNews::Stopped:
      report.text = group + " stopped (" + kernel.lastStatus + ")";
      break;
    case GroupNews::FailingAgain:
      report.text = group + " is failing again (" + kernel.lastStatus + ")";
      break;
    case GroupNews::RunsAgain:
      report.text = group + " runs again (last status: " + kernel.lastStatus + ")";
      break;
    case GroupNews::NotTicking:
      // Only the report's copy becomes "30 s"; the kernel keeps the status of its last end for a
      // later message.
      report.lastStatus = std::to_string(kTickSilence.count()) + " s";
      report.text =
          kernelOf + " is not ticking (display file not rewritten for " + report.lastStatus + ")";
      break;
    case GroupNews::TickingAgain:
      report.lastStatus.clear();
      report.text = kernelOf + " is ticking again";
      break;
  }
  tell_(report);
}

void KernelSupervisor::Tick() {
  // Released kernels end on their own time; they only need reaping.
  std::erase_if(released_, [this](pid_t pid) { return system_.ReapChild(pid).has_value(); });
  const SteadyTime now = clock_.Monotonic();
  for (Kernel& kernel : kernels_) {
    if (kernel.pid > 0) {
      // Ended sets pid to 0, so a first end, with its pause of 0, is followed by the restart below
      // in this same pass.
      if (const auto exit = system_.ReapChild(kernel.pid))
        Ended(kernel, EndText(*exit), now);
    }
    if (kernel.pid == 0 && kernel.restartAt && now >= *kernel.restartAt)
      Launch(kernel, now);
    if (kernel.pid > 0)
      WatchPort(kernel, now);
    // WatchPort has run just before, so a kernel that found its port taken is not told as running
    // merely because it has lived 10 s.
    if (kernel.pid > 0 && kernel.down && !kernel.portTaken &&
        now - kernel.startedAt >= kRunsAgainAfter) {
      kernel.down = false;
      Tell(kernel, GroupNews::RunsAgain, now);
    }
    if (kernel.pid > 0)
      WatchTicks(kernel, now);
  }
}

void KernelSupervisor::WatchPort(Kernel& kernel, SteadyTime now) {
  if (now - kernel.startedAt < kPortCheckEvery || now - kernel.portChecked < kPortCheckEvery)
    return;
  kernel.portChecked = now;
  // Nobody on the port (a kernel that binds one address among several, or is
  // between two tries) proves nothing either way.
  const platform::PortHolder holder = system_.WhoHoldsUdpPort(kernel.port, kernel.pid);
  // If the group is already told as stopped, only the status changes. No restart is planned, as
  // the kernel itself is alive.
  if (holder == platform::PortHolder::Other && !kernel.portTaken) {
    kernel.portTaken = true;
    kernel.lastStatus = PortInUseText(kernel.port);
    if (!kernel.down) {
      kernel.down = true;
      Tell(kernel, GroupNews::Stopped, now);
    }
  } else if (holder == platform::PortHolder::Process) {
    kernel.portTaken = false;  // told as running again, as a restarted kernel is
  }
}

void KernelSupervisor::WatchTicks(Kernel& kernel, SteadyTime now) {
  // The file's change time, not its content: a kernel rewrites it whole
  // every tick even when nothing changed.
  const std::string path =
      files::Resolve(dataRoot_ + std::to_string(kernel.port) + "/", kDisplayFileName);
  std::optional<int64_t> stamp;
  if (const auto entry = files::StatEntry(path))
    stamp = int64_t(entry->st_mtim.tv_sec) * 1000000000 + entry->st_mtim.tv_nsec;
  // The first stamp seen may come from a file left by an earlier run, so it is noted but does not
  // count as a tick, unless the kernel was already told as silent. Comparing for difference, not
  // for later, lets a clock set back still count as a change.
  if (stamp && stamp != kernel.displayStamp) {
    const bool first = !kernel.displayStamp;
    kernel.displayStamp = stamp;
    if (!first || kernel.notTicking) {
      kernel.displaySeen = now;
      if (kernel.notTicking) {
        kernel.notTicking = false;
        Tell(kernel, GroupNews::TickingAgain, now);
      }
    }
    return;
  }
  // Reached with a missing file as well as an unchanged one. A kernel launched at 0 s that never
  // rewrites an old file is told at 30 s, once.
  if (!kernel.notTicking && now - kernel.displaySeen >= kTickSilence) {
    kernel.notTicking = true;
    Tell(kernel, GroupNews::NotTicking, now);
  }
}

}  // namespace korval::service
