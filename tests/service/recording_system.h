// The service's processes as a record: starts, ends and waits are noted on a
// manual clock instead of happening; children end when the test says so.
#pragma once

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "service/service.h"

namespace korval::service {

struct Started {
  std::string program;
  std::vector<std::string> arguments;
  std::chrono::milliseconds at;  // since the test began, on the manual clock
};

struct RecordedProcess {
  std::string image;
  std::vector<std::string> arguments;
  pid_t pid = 0;  // a child of the service's; 0 for one it did not start
};

// Processes as a list of image name and arguments; ending removes them (a
// child that is ended is reaped with SIGTERM).
class RecordingSystem final : public ServiceSystem {
 public:
  bool StartDetached(const std::string& program,
                     const std::vector<std::string>& arguments) override {
    if (missing.count(program))
      return false;
    started.push_back({program, arguments, Elapsed()});
    running.push_back({std::filesystem::path(program).filename().string(), arguments});
    return true;
  }
  int FindProcessesByName(const std::string& name, bool end) override {
    int count = 0;
    for (auto it = running.begin(); it != running.end();) {
      if (it->image.ends_with(name)) {
        ++count;
        if (end) {
          ended.push_back(it->image);
          if (it->pid != 0)
            exited[it->pid] = platform::ChildExit{true, 0, SIGTERM};
          it = running.erase(it);
          continue;
        }
      }
      ++it;
    }
    return count;
  }
  std::vector<std::vector<std::string>> ArgumentsOfProcesses(const std::string& name) override {
    std::vector<std::vector<std::string>> result;
    for (const RecordedProcess& p : running)
      if (p.image.ends_with(name))
        result.push_back(p.arguments);
    return result;
  }
  void Wait(std::chrono::milliseconds duration) override { clock.Advance(duration); }
  pid_t StartChild(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string* input) override {
    if (missing.count(program)) {
      ++failedStarts;
      return -1;
    }
    started.push_back({program, arguments, Elapsed()});
    inputs.push_back(input ? *input : std::string());
    const pid_t pid = nextPid++;
    children[pid] = std::filesystem::path(program).filename().string();
    running.push_back({children[pid], arguments, pid});
    return pid;
  }
  std::optional<platform::ChildExit> ReapChild(pid_t pid) override {
    const auto found = exited.find(pid);
    if (found == exited.end())
      return std::nullopt;
    const platform::ChildExit status = found->second;
    exited.erase(found);
    children.erase(pid);
    return status;
  }
  void EndChild(pid_t pid, bool hard) override { endedChildren.push_back({pid, hard}); }
  // The holder of each port as the test sets it; nobody on any other.
  platform::PortHolder WhoHoldsUdpPort(uint16_t port, pid_t) override {
    ++portLooks;
    const auto found = portHolders.find(port);
    return found == portHolders.end() ? platform::PortHolder::Nobody : found->second;
  }
  // The child ends with status (or, as the shell says it, 128 + a signal);
  // the next reap sees it.
  void Exit(pid_t pid, int status) {
    Ends(pid, status > 128 ? platform::ChildExit{true, 0, status - 128}
                           : platform::ChildExit{true, status, 0});
  }
  void Ends(pid_t pid, platform::ChildExit exit) {
    exited[pid] = exit;
    std::erase_if(running, [pid](const RecordedProcess& p) { return p.pid == pid; });
  }
  // The pid of the running child whose first argument is argument; 0 when none.
  pid_t ChildWith(const std::string& argument) const {
    for (const RecordedProcess& p : running)
      if (p.pid != 0 && !p.arguments.empty() && p.arguments[0] == argument)
        return p.pid;
    return 0;
  }
  // The newest child of the program (its base name), 0 when none runs.
  pid_t Running(const std::string& name) const {
    pid_t newest = 0;
    for (const auto& [pid, image] : children)
      if (image == name && exited.count(pid) == 0)
        newest = std::max(newest, pid);
    return newest;
  }

  std::chrono::milliseconds Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic() - begin);
  }
  std::vector<std::string> StartedArguments(const std::string& programEnd) const {
    std::vector<std::string> result;
    for (const auto& start : started)
      if (start.program.ends_with(programEnd))
        result.push_back(start.arguments.empty() ? "" : start.arguments[0]);
    return result;
  }

  ManualClock clock;
  SteadyTime begin = clock.Monotonic();
  std::vector<Started> started;
  std::vector<RecordedProcess> running;
  std::vector<std::string> ended;
  std::set<std::string> missing;
  std::vector<std::string> inputs;  // standard input of each child, in start order
  std::map<pid_t, std::string> children;
  std::map<pid_t, platform::ChildExit> exited;
  std::vector<std::pair<pid_t, bool>> endedChildren;
  pid_t nextPid = 1000;
  size_t failedStarts = 0;
  std::map<uint16_t, platform::PortHolder> portHolders;
  size_t portLooks = 0;
};

}  // namespace korval::service
