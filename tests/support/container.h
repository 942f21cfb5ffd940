// A real systemd for tests, booted as PID 1 of a throw-away container
// (systemd-nspawn --ephemeral over a cached root file system, see boot.sh and
// make_rootfs.sh in tests/system/systemd, which KORVAL_SYSTEMD_HARNESS names). The test process reaches the container's
// system bus through a socket in a folder of its own; programs under test run
// inside the container through nsenter. The container is always shut down
// when its owner goes, also when a test fails.
//
// Use SystemdContainerTest as the fixture: it boots one container per test,
// points DBUS_SYSTEM_BUS_ADDRESS of the test process at it and skips the test,
// with the reason, where no systemd can be booted on this machine.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"

extern char** environ;

#ifndef KORVAL_SYSTEMD_HARNESS
#error "KORVAL_SYSTEMD_HARNESS must name the folder of boot.sh and make_rootfs.sh"
#endif

namespace korval::systemd_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a program printed (stdout and stderr together) and how it ended;
// exitCode is nullopt when it was ended by a signal or by the time-out.
struct RunResult {
  std::optional<int> exitCode;
  std::string output;
};

// Runs argv (argv[0] a path) with the environment given, output captured,
// ended with SIGKILL after timeout.
inline RunResult RunCaptured(std::vector<std::string> argv, const std::vector<std::string>& env,
                             std::chrono::milliseconds timeout) {
  RunResult result;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0)
    return result;
  std::vector<char*> args;
  for (std::string& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp;
  for (std::string& e : envCopy)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    result.output = "cannot start " + argv[0];
    return result;
  }
  const auto end = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char buffer[4096];
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0)
      break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!killed && WIFEXITED(status))
    result.exitCode = WEXITSTATUS(status);
  return result;
}

// The environment of the test process without the given variable.
inline std::vector<std::string> EnvironmentWithout(const std::string& name) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(name + "="))
      env.emplace_back(*e);
  }
  return env;
}

// The children of a process, from /proc/PID/stat.
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const std::string stat = testing::GetProcBytes(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent)
      children.push_back(std::stoi(name));
  }
  return children;
}

class SystemdContainer {
 public:
  // Empty when this machine can boot a container; else why not.
  static std::string Unavailable() {
    if (geteuid() != 0)
      return "booting systemd in a container needs root";
    if (access("/usr/bin/systemd-nspawn", X_OK) != 0)
      return "systemd-nspawn is not installed (Debian package systemd-container)";
    for (const char* h : {"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified"}) {
      if (access(h, W_OK) != 0)
        return std::string("no writable cgroup hierarchy ") + h;
    }
    return {};
  }

  // Builds or reuses the root file system; empty and why in *error when it cannot.
  static std::string RootFileSystem(std::string* error) {
    static std::string cached;
    static std::string cachedError;
    if (cached.empty() && cachedError.empty()) {
      const RunResult r =
          RunCaptured({"/bin/sh", std::string(KORVAL_SYSTEMD_HARNESS) + "/make_rootfs.sh"},
                      EnvironmentWithout("DBUS_SYSTEM_BUS_ADDRESS"), 900s);
      if (r.exitCode == 0) {
        // The path is the last line it prints.
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);)
          if (!line.empty())
            cached = line;
      } else {
        cachedError = "the root file system cannot be built (mmdebstrap): " + r.output;
      }
    }
    *error = cachedError;
    return cached;
  }

  // Boots a container from rootfs; Up() says whether its systemd answered.
  explicit SystemdContainer(const std::string& rootfs) {
    static std::atomic<int> counter{0};
    name_ = "korvaltest-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    std::string pattern = (fs::temp_directory_path() / "korval-bus-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      error_ = "cannot make the bus folder";
      return;
    }
    busDir_ = pattern;
    log_ = busDir_ + ".log";
    Boot(rootfs);
    if (nspawn_ > 0)
      WaitUntilUp();
  }
  ~SystemdContainer() { Shutdown(); }
  SystemdContainer(const SystemdContainer&) = delete;
  SystemdContainer& operator=(const SystemdContainer&) = delete;

  bool Up() const { return up_; }
  // Why it is not up, with the end of nspawn's log.
  std::string Error() const { return error_ + "\n" + Log(); }
  std::string Log() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string BusAddress() const { return "unix:path=" + busDir_ + "/system_bus_socket"; }
  // PID 1 of the container, as the machine sees it.
  pid_t Leader() const { return leader_; }
  // The container's root file system as seen from outside.
  fs::path Root() const { return "/proc/" + std::to_string(leader_) + "/root"; }

  // Copies a file of the machine to path inside the container (folders made as needed).
  bool CopyIn(const fs::path& from, const std::string& to, fs::perms mode = fs::perms::owner_all) {
    std::error_code error;
    const fs::path target = Root() / fs::path(to).relative_path();
    fs::create_directories(target.parent_path(), error);
    fs::copy_file(from, target, fs::copy_options::overwrite_existing, error);
    if (!error)
      fs::permissions(target, mode, error);
    return !error;
  }
  // Copies a program to path inside the container, and with it every shared
  // library it needs that the container lacks (for example the sanitizer
  // runtime of a sanitizer build).
  bool CopyProgramIn(const fs::path& from, const std::string& to) {
    if (!CopyIn(from, to,
                fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec))
      return false;
    const RunResult ldd = RunCaptured({"/usr/bin/ldd", from.string()},
                                      EnvironmentWithout("DBUS_SYSTEM_BUS_ADDRESS"), 30s);
    std::istringstream lines(ldd.output);
    for (std::string line; std::getline(lines, line);) {
      // "\tlibname.so.1 => /lib/x86_64-linux-gnu/libname.so.1 (0x...)"
      const size_t arrow = line.find("=> /");
      if (arrow == std::string::npos)
        continue;
      const std::string library = line.substr(arrow + 3, line.find(' ', arrow + 3) - arrow - 3);
      if (!ExistsIn(library) &&
          !CopyIn(library, library,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read))
        return false;
    }
    return true;
  }
  bool WriteIn(const std::string& to, const std::string& text) {
    std::error_code error;
    const fs::path target = Root() / fs::path(to).relative_path();
    fs::create_directories(target.parent_path(), error);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
  }
  // Whether path exists inside the container (a symbolic link counts itself:
  // its target would be resolved on the machine).
  bool ExistsIn(const std::string& path) const {
    std::error_code error;
    return fs::exists(fs::symlink_status(Root() / fs::path(path).relative_path(), error));
  }

  // Runs argv inside the container (all its namespaces), bounded by timeout.
  RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 60s) {
    std::vector<std::string> full = {"/usr/bin/nsenter",
                                     "-t",
                                     std::to_string(leader_),
                                     "-m",
                                     "-u",
                                     "-i",
                                     "-n",
                                     "-p",
                                     "-C",
                                     "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    // The container's own bus is at the default address inside it.
    return RunCaptured(full, EnvironmentWithout("DBUS_SYSTEM_BUS_ADDRESS"), timeout);
  }

  void Shutdown() {
    if (nspawn_ > 0) {
      kill(nspawn_, SIGTERM);
      if (!Reap(15s)) {
        kill(nspawn_, SIGKILL);
        Reap(5s);
      }
      nspawn_ = -1;
    }
    up_ = false;
    std::error_code error;
    if (!busDir_.empty()) {
      fs::remove_all(busDir_, error);
      fs::remove(log_, error);
      busDir_.clear();
    }
    for (const char* h : {"/sys/fs/cgroup/systemd/", "/sys/fs/cgroup/unified/"})
      RemoveCgroup(h + name_);
  }

 private:
  void Boot(const std::string& rootfs) {
    std::string script = std::string(KORVAL_SYSTEMD_HARNESS) + "/boot.sh";
    std::vector<std::string> argv = {"/bin/sh", script, rootfs, busDir_, name_};
    std::vector<char*> args;
    for (std::string& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    if (posix_spawn(&nspawn_, args[0], &actions, &attributes, args.data(), environ) != 0) {
      nspawn_ = -1;
      error_ = "cannot start boot.sh";
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }

  // Polls SystemState every 0.1 s until it reads "running" or "degraded" (30 s at most).
  void WaitUntilUp() {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(nspawn_, &status, WNOHANG) == nspawn_) {
        nspawn_ = -1;
        error_ = "systemd-nspawn ended during the boot";
        return;
      }
      const std::string state = SystemState();
      if (state == "running" || state == "degraded") {
        const std::vector<pid_t> children = ChildrenOf(nspawn_);
        if (children.size() == 1) {
          leader_ = children.front();
          up_ = true;
          return;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    error_ = "systemd in the container did not come up within 30 s";
  }

  std::string SystemState() const {
    sd_bus* bus = nullptr;
    std::string state;
    if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, BusAddress().c_str()) >= 0 &&
        sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_set_method_call_timeout(bus, 1000000) >= 0 &&
        sd_bus_start(bus) >= 0) {
      sd_bus_error error = SD_BUS_ERROR_NULL;
      char* value = nullptr;
      if (sd_bus_get_property_string(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                     "org.freedesktop.systemd1.Manager", "SystemState", &error,
                                     &value) >= 0 &&
          value != nullptr)
        state = value;
      free(value);
      sd_bus_error_free(&error);
    }
    sd_bus_flush_close_unref(bus);
    return state;
  }

  bool Reap(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      const pid_t r = waitpid(nspawn_, &status, WNOHANG);
      if (r == nspawn_ || r < 0)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static void RemoveCgroup(const std::string& path) {
    // Deepest folders first; cgroup folders are removed with rmdir only.
    std::error_code error;
    if (!fs::exists(path, error))
      return;
    std::vector<fs::path> folders;
    for (auto it = fs::recursive_directory_iterator(path, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (error)
        break;
      if (it->is_directory(error) && !it->is_symlink(error))
        folders.push_back(it->path());
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
      rmdir(it->c_str());
    rmdir(path.c_str());
  }

  std::string name_;
  std::string busDir_;
  std::string log_;
  std::string error_;
  pid_t nspawn_ = -1;
  pid_t leader_ = -1;
  bool up_ = false;
};

// One container per test; DBUS_SYSTEM_BUS_ADDRESS of the test process points
// at it while the test runs.
class SystemdContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string unavailable = SystemdContainer::Unavailable();
    if (!unavailable.empty())
      GTEST_SKIP() << "no systemd can be booted here: " << unavailable;
    std::string error;
    const std::string rootfs = SystemdContainer::RootFileSystem(&error);
    if (rootfs.empty())
      GTEST_SKIP() << "no systemd can be booted here: " << error;
    container_ = std::make_unique<SystemdContainer>(rootfs);
    ASSERT_TRUE(container_->Up()) << container_->Error();
    const char* previous = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (previous != nullptr)
      previousAddress_ = previous;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", container_->BusAddress().c_str(), 1);
  }
  void TearDown() override {
    if (previousAddress_)
      setenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress_->c_str(), 1);
    else
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    container_.reset();
  }
  SystemdContainer& container() { return *container_; }

 private:
  std::unique_ptr<SystemdContainer> container_;
  std::optional<std::string> previousAddress_;
};

}  // namespace korval::systemd_testing
