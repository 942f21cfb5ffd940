// Real child processes for the process tests: copies of a small system
// program under the names a test needs, and a look at /proc for them.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait_for.h"

namespace korval::testing {

// Processes whose executable is exactly path (as /proc/PID/exe shows it).
inline std::vector<pid_t> ProcessesRunning(const std::string& path) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (error)
      continue;
    std::string text = exe.string();
    if (text == path || text == path + " (deleted)")
      found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return found;
}

// Copies the system's sleep program to path (executable).
inline void CopySleepProgram(const std::string& path) {
  std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace korval::testing
