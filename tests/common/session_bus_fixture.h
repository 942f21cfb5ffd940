// A private session bus for one test (a dbus-daemon of its own, whose address
// the test process takes as DBUS_SESSION_BUS_ADDRESS) and a window owner on
// it: a thread that owns "org.korvaldesk." + class with the window interface
// and counts the calls of each method.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/platform/session_bus.h"

extern char** environ;

namespace korval::testing {

// The constructor starts the daemon, reads its address from a pipe and only then changes the
// environment, so a failed start leaves the variable alone. The environment belongs to the whole
// process: whatever opens the session bus while this object lives reaches the private daemon.
class PrivateSessionBus {
 public:
  // Starts the daemon; ok() is false (and why() says why) when it cannot run.
  PrivateSessionBus() {
    const char* daemon = "/usr/bin/dbus-daemon";
    const char* config = "/usr/share/dbus-1/session.conf";
    if (access(daemon, X_OK) != 0 || access(config, R_OK) != 0) {
      why_ = "dbus-daemon is not installed (Debian package dbus-daemon)";
      return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "korval-bus-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so the pattern has to be a
    // modifiable string.
    folder_ = mkdtemp(pattern.data());
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      why_ = "no pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec, but the copy dup2 makes is not: descriptor 3 stays open in
    // the daemon, and --print-address=3 writes to it.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
    // Its notes (an fd limit it may not raise as root in a container) are noise here.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string configArg = std::string("--config-file=") + config;
    const std::string addressArg = "--address=unix:path=" + folder_ + "/bus";
    const char* argv[] = {daemon,     configArg.c_str(), addressArg.c_str(),
                          "--nofork", "--nopidfile",     "--print-address=3",
                          nullptr};
    const int r = posix_spawn(&pid_, daemon, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With this copy of the write end closed, read returns 0 once the daemon is gone, and the loop
    // below ends without waiting for the deadline.
    close(pipeFds[1]);
    if (r != 0) {
      // posix_spawn gives no usable pid on failure; -1 tells the destructor that there is nothing
      // to stop.
      pid_ = -1;
      close(pipeFds[0]);
      why_ = "dbus-daemon could not be started";
      return;
    }
    std::string address;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The address may arrive in pieces and is complete only with its newline. The poll of 100 ms
    // keeps the deadline checked while the daemon is silent.
    while (address.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{pipeFds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0)
        continue;
      char buffer[256];
      const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
      if (n <= 0)
        break;
      address.append(buffer, size_t(n));
    }
    close(pipeFds[0]);
    if (address.find('\n') == std::string::npos) {
      why_ = "dbus-daemon gave no address within 10 s";
      return;
    }
    address.resize(address.find('\n'));
    if (const char* old = getenv("DBUS_SESSION_BUS_ADDRESS"))
      oldAddress_ = old;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ok_ = true;
  }

  ~PrivateSessionBus() {
    if (oldAddress_)
      setenv("DBUS_SESSION_BUS_ADDRESS", oldAddress_->c_str(), 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The test matters: kill with pid -1 would signal every process this user may signal. waitpid
    // reaps the daemon before its socket folder is removed.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!folder_.empty())
      std::filesystem::remove_all(folder_);
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  pid_t pid_ = -1;
  std::string folder_;
  std::optional<std::string> oldAddress_;
  bool ok_ = false;
  std::string why_;
};

// Owns the bus name of windowClass on the session bus and answers
// SettingsChanged, Raise and Close; "Fail" answers with an error.
class WindowOwner {
 public:
  // Waits up to ten seconds for Run to report whether the name was claimed, so owned() is settled
  // once the constructor returns.
  explicit WindowOwner(std::string windowClass) : windowClass_(std::move(windowClass)) {
    std::promise<bool> started;
    auto ready = started.get_future();
    // Started in the body and not in the initializer list, because stop_, mutex_ and calls_ are
    // declared after thread_ and must exist before Run uses them.
    thread_ = std::thread([this, &started] { Run(started); });
    owned_ = ready.wait_for(std::chrono::seconds(10)) == std::future_status::ready && ready.get();
  }
  ~WindowOwner() {
    // Run looks at the flag between bus waits of at most 50 ms. The join must follow, since
    // destroying a thread that is still joinable ends the program.
    stop_ = true;
    thread_.join();
  }

  bool owned() const { return owned_; }
  // A method that was not called yet gets an entry of 0. The lock is needed because Count runs on
  // the owner's thread.
  int Calls(const std::string& method) {
    std::lock_guard lock(mutex_);
    return calls_[method];
  }
  // Waits up to ten seconds for the count to reach at least n.
  bool WaitForCalls(const std::string& method, int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Calls(method) < n) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  // One handler serves three methods and tells them apart by the message's member name. It counts
  // before it replies, so a caller that has the answer also finds the count.
  static int Count(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<WindowOwner*>(userdata);
    {
      std::lock_guard lock(self->mutex_);
      ++self->calls_[sd_bus_message_get_member(m)];
    }
    return sd_bus_reply_method_return(m, "");
  }
  // sd_bus_error_set returns a negative value, which makes sd-bus answer with this error instead
  // of a normal reply.
  static int Fail(sd_bus_message*, void*, sd_bus_error* error) {
    return sd_bus_error_set(error, "org.korvaldesk.Error.Test", "told to fail");
  }

  void Run(std::promise<bool>& started) {
    // Static because sd-bus keeps a pointer to the table for as long as the object is registered.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("SettingsChanged", "", "", Count, 0),
        SD_BUS_METHOD("Raise", "", "", Count, 0),
        SD_BUS_METHOD("Close", "", "", Count, 0),
        SD_BUS_METHOD("Fail", "", "", Fail, 0),
        SD_BUS_VTABLE_END,
    };
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    bool ok = sd_bus_open_user(&bus) >= 0;
    ok = ok && sd_bus_add_object_vtable(bus, &slot, platform::kWindowObjectPath,
                                        platform::kWindowInterface, vtable, this) >= 0;
    ok = ok && sd_bus_request_name(bus, platform::WindowBusName(windowClass_).c_str(), 0) >= 0;
    // Reported on failure too, as the constructor waits for it. On success the object and the name
    // are both in place by now.
    started.set_value(ok);
    while (ok && !stop_) {
      const int r = sd_bus_process(bus, nullptr);
      if (r < 0)
        break;
      // Zero means nothing was left to process, so only then is it right to sleep; the limit is in
      // microseconds.
      if (r == 0)
        sd_bus_wait(bus, 50'000);
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }

  std::string windowClass_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool owned_ = false;
  std::mutex mutex_;
  std::map<std::string, int> calls_;
};

}  // namespace korval::testing
