// The real KORVALsvc as systemd would run it (INVOCATION_ID set), inside
// namespaces of its own: a mount namespace whose /var/lib/KORVALdesk is a
// temporary folder, a PID namespace (so the processes it ends by name can
// only be its own, and all of them go when the test ends) and a network
// namespace (so its kernels' group ports are free). PID 1 there is a shell
// that reaps what is left to it, as init would.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace korval::service_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korval::testing::GetBytes;
using korval::testing::PutBytes;
using korval::testing::WaitFor;

struct RunningProcess {
  pid_t pid = 0;                       // as this machine sees it
  std::vector<std::string> arguments;  // argv[1..]
  double startSeconds = 0;             // since boot, from /proc/PID/stat
  char state = '?';
};

// Live (not zombie) processes whose executable is exactly path.
inline std::vector<RunningProcess> ProcessesOf(const std::string& path) {
  std::vector<RunningProcess> found;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::error_code linkError;
    if (fs::read_symlink(entry.path() / "exe", linkError).string() != path)
      continue;
    RunningProcess process;
    process.pid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    std::string stat = GetBytes(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    fields >> process.state;
    for (int i = 0; i < 18 && fields >> field; ++i) {
    }  // ppid .. itrealvalue; field 22 (starttime) comes next
    unsigned long long start = 0;
    fields >> start;
    process.startSeconds = static_cast<double>(start) / ticks;
    std::string cmdline = GetBytes(entry.path() / "cmdline");
    std::vector<std::string> words;
    for (size_t at = 0; at < cmdline.size();) {
      size_t end = cmdline.find('\0', at);
      if (end == std::string::npos)
        end = cmdline.size();
      words.push_back(cmdline.substr(at, end - at));
      at = end + 1;
    }
    if (!words.empty())
      words.erase(words.begin());
    process.arguments = std::move(words);
    if (process.state != 'Z')
      found.push_back(process);
  }
  return found;
}

class ServiceNamespace {
 public:
  // Why this machine cannot run it; empty when it can.
  static std::string Unavailable() {
    if (geteuid() != 0)
      return "needs root for its mount, PID and network namespaces";
    if (system("unshare --mount --pid --net --fork --mount-proc true >/dev/null 2>&1") != 0)
      return "unshare --mount --pid --net --fork cannot run here";
    return {};
  }

  // programFolder holds KORVALsvc (and what it starts); dataFolder becomes
  // /var/lib/KORVALdesk for the service and its kernels.
  ServiceNamespace(const std::string& programFolder, const std::string& dataFolder)
      : service_(programFolder + "KORVALsvc") {
    const std::string script =
        "set -e; mount -t tmpfs tmpfs /var/lib; mkdir /var/lib/KORVALdesk;"
        " mount --bind \"$1\" /var/lib/KORVALdesk; ip link set lo up 2>/dev/null || true;"
        " INVOCATION_ID=0123456789abcdef0123456789abcdef \"$2\" & set +e;"
        " while :; do wait; sleep 0.1; done";
    std::vector<std::string> argv = {
        "/usr/bin/unshare", "--mount", "--pid", "--net", "--fork",   "--mount-proc", "--kill-child",
        "/bin/sh",          "-c",      script,  "sh",    dataFolder, service_};
    std::vector<char*> args;
    for (auto& word : argv)
      args.push_back(word.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn(&unshare_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServiceNamespace() {
    if (unshare_ > 0) {
      kill(unshare_, SIGKILL);  // --kill-child ends PID 1 there, and with it every process
      waitpid(unshare_, nullptr, 0);
    }
  }
  ServiceNamespace(const ServiceNamespace&) = delete;
  ServiceNamespace& operator=(const ServiceNamespace&) = delete;

  // The service process, once it runs (0 while it does not).
  pid_t Service() const {
    auto found = ProcessesOf(service_);
    return found.empty() ? 0 : found[0].pid;
  }

 private:
  std::string service_;
  pid_t unshare_ = -1;
};

}  // namespace korval::service_testing
