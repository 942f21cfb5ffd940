// The service's processes as a record: starts, ends and waits are noted on a
// manual clock instead of happening; children end when the test says so.
#pragma once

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

// Processes as a list of image name and arguments; ending removes them.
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
      if (it->first.ends_with(name)) {
        ++count;
        if (end) {
          ended.push_back(it->first);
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
    for (const auto& [image, arguments] : running)
      if (image.ends_with(name))
        result.push_back(arguments);
    return result;
  }
  void Wait(std::chrono::milliseconds duration) override { clock.Advance(duration); }
  pid_t StartChild(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string* input) override {
    if (missing.count(program))
      return -1;
    started.push_back({program, arguments, Elapsed()});
    inputs.push_back(input ? *input : std::string());
    const pid_t pid = nextPid++;
    children[pid] = std::filesystem::path(program).filename().string();
    return pid;
  }
  std::optional<int> ReapChild(pid_t pid) override {
    const auto found = exited.find(pid);
    if (found == exited.end())
      return std::nullopt;
    const int status = found->second;
    exited.erase(found);
    children.erase(pid);
    return status;
  }
  void EndChild(pid_t pid, bool hard) override { endedChildren.push_back({pid, hard}); }
  // The child ends with status; the next reap sees it.
  void Exit(pid_t pid, int status) { exited[pid] = status; }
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
  std::vector<std::pair<std::string, std::vector<std::string>>> running;
  std::vector<std::string> ended;
  std::set<std::string> missing;
  std::vector<std::string> inputs;  // standard input of each child, in start order
  std::map<pid_t, std::string> children;
  std::map<pid_t, int> exited;
  std::vector<std::pair<pid_t, bool>> endedChildren;
  pid_t nextPid = 1000;
};

}  // namespace korval::service
