/*
 * Prepares, runs and ends the snmpd child processes behind the simulated SNMP devices. SnmpdConfig
 * only returns text, and StartSnmpd takes the path of a file, so the caller has to write that file
 * first. StartSnmpd gives back a pid and the read end of a pipe, which then belong to the caller.
 * StopProcesses takes pids alone and leaves the pipe descriptors to their holder.
 */
#include "tools/upssim/snmpd_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tools/upssim/mib.h"

namespace korval::upssim {

// The ranges are spelled out, so the locale has no say and bytes beyond ASCII fail. "/run/ups-1/"
// passes; "/run/my ups" fails at the blank.
bool IsConfigSafePath(std::string_view path) {
  return !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '-' || c == '+';
  });
}

std::string SnmpdConfig(const DeviceState& device, const SnmpdPaths& paths) {
  std::string config;
  config += "# Written by upssim for device " + device.name + "\n";
  config += "agentaddress udp:" + device.address + ":161\n";
  // Only loopback peers may talk to a simulated card.
  config += "rwcommunity " + device.community + " 127.0.0.0/8\n";
  config += "sysName " + device.system_name + "\n";
  config +=
      "sysDescr upssim " + std::string(KindName(device.kind)) + " device " + device.name + "\n";
  config += "sysLocation loopback\n";
  config += "sysContact upssim\n";
  // Each root of the device kind gets its own line with the same helper command; --device tells
  // the helper whose values to serve.
  for (std::string_view root : PassRoots(device.kind)) {
    config += "pass_persist " + std::string(root) + " " + paths.self + " pass --control " +
              paths.control + " --device " + device.name + "\n";
  }
  return config;
}

std::string FindSnmpd() {
  std::vector<std::string> candidates = {"/usr/sbin/snmpd", "/usr/local/sbin/snmpd"};
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      // "/usr/bin::/opt" yields "/usr/bin", an empty entry that is skipped, and "/opt", whose
      // missing colon ends the loop.
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) {
        candidates.push_back(std::string(dir) + "/snmpd");
      }
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const auto& candidate : candidates) {
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

SnmpdProcess StartSnmpd(const std::string& config_file, const SnmpdPaths& paths) {
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of programs started later. The copies that dup2 makes in the
  // child lack the flag, so its stdout and stderr survive execv.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  const std::string pid_file = paths.device_dir + "snmpd.pid";
  std::vector<std::string> args = {paths.snmpd, "-f", "-C", "-c",    config_file,
                                   "-Lo",       "-d", "-p", pid_file};
  // The pointers lead into the strings of args, which must stay unchanged until execv.
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(error));
  }
  if (pid == 0) {
    // SIGKILL, because a child held with SIGSTOP would sit on a SIGTERM.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that case.
    if (getppid() != parent) {
      _exit(127);
    }
    setpgid(0, 0);
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
      dup2(null_fd, STDIN_FILENO);
    }
    // net-snmp's persistent state and client settings stay in the device folder.
    setenv("SNMP_PERSISTENT_DIR", paths.device_dir.c_str(), 1);
    setenv("SNMPCONFPATH", paths.device_dir.c_str(), 1);
    setenv("MIBS", "", 1);
    // A blocked signal stays blocked across execv, and SIGTERM has to reach snmpd.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execv(argv[0], argv.data());
    // Reached only when execv fails: the caller gets no exception, just end of file on the pipe
    // and exit status 127.
    _exit(127);
  }
  // With this copy open, reading would never meet end of file after the child's end.
  close(pipe_fds[1]);
  return {pid, pipe_fds[0]};
}

void StopProcesses(std::vector<pid_t> pids, int grace_ms) {
  for (pid_t pid : pids) {
    kill(pid, SIGCONT);
    kill(pid, SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  while (!pids.empty()) {
    // A reaped pid leaves the list at once, because its number may be reused and must not be
    // signalled again. ECHILD means there is nothing left to reap.
    std::erase_if(pids, [](pid_t pid) {
      const pid_t done = waitpid(pid, nullptr, WNOHANG);
      return done == pid || (done < 0 && errno == ECHILD);
    });
    if (pids.empty()) {
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      for (pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace korval::upssim
