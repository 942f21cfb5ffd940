// What the system tests of KORVALbridge share: a simulated device (upssim),
// the real bridge program beside a real kernel, a network namespace of the
// test's own, and a runner for the real clients.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include "tests/support/own_loopback.h"
#include "tests/system/kernel/system_harness.h"

namespace korval::kernel::system_testing {

using korval::testing::OwnLoopback;

inline constexpr const char* kUpsc = "/usr/bin/upsc";
// Debian's /usr/sbin/upsmon is a wrapper that looks at /etc/nut/nut.conf.
inline constexpr const char* kUpsmon = "/lib/nut/upsmon";
inline constexpr const char* kPromtool = "/usr/bin/promtool";

// Runs a program to its end (at most 10 s); its exit status and its output.
inline std::pair<int, std::string> Capture(std::vector<std::string> argv, const fs::path& log) {
  fs::remove(log);
  Process process(std::move(argv), log);
  for (int i = 0; i < 200 && process.Running(); ++i)
    std::this_thread::sleep_for(50ms);
  const int status = process.Stop().value_or(-1);
  return {status, GetBytes(log)};
}

// upsc's output without the note on stderr that its SSL layer has no certificates.
inline std::string WithoutSslNote(std::string text) {
  const std::string note = "Init SSL without certificate database\n";
  for (size_t at; (at = text.find(note)) != std::string::npos;)
    text.erase(at, note.size());
  return text;
}

class Simulator {
 public:
  Simulator(const fs::path& folder, const std::string& scenario) : folder_(folder) {
    PutBytes(folder / "lab.scn", scenario);
    process_.emplace(
        std::vector<std::string>{KORVAL_UPSSIM, "run", "--scenario", (folder / "lab.scn").string(),
                                 "--control", Socket(), "--work", (folder / "sim").string()},
        folder / "upssim.out");
  }
  bool WaitReady() {
    return WaitFor([&] { return Output().find("upssim: ready") != std::string::npos; }, 60s);
  }
  std::string Output() const { return GetBytes(folder_ / "upssim.out"); }
  int Control(const std::string& device, const std::string& change) {
    return Capture({KORVAL_UPSSIM, "ctl", "--control", Socket(), device, change},
                   folder_ / "ctl.log")
        .first;
  }

 private:
  std::string Socket() const { return (folder_ / "ctl.sock").string(); }
  fs::path folder_;
  std::optional<Process> process_;
};

// KORVALbridge copied into the kernel's program folder, so that it reads the
// same "UserPath.dat" and so the same data root.
class BridgeProcess {
 public:
  // settings: further [Bridge] lines of "KORVALManager.ini".
  BridgeProcess(const fs::path& folder, const KernelProcess& kernel, uint16_t group,
                uint16_t nutPort, uint16_t metricsPort, const std::string& settings = "")
      : folder_(folder),
        program_(folder / "prog" / "KORVALbridge"),
        nutPort_(nutPort),
        metricsPort_(metricsPort) {
    const fs::path& program = program_;
    fs::copy_file(fs::path(KORVAL_BIN_DIR) / "KORVALbridge", program);
    // The web page's files, where the bridge looks for them.
    if (fs::exists(fs::path(KORVAL_BIN_DIR) / "web"))
      fs::copy(fs::path(KORVAL_BIN_DIR) / "web", program.parent_path() / "web",
               fs::copy_options::recursive);
    PutBytes(kernel.DataRoot() / "GroupList.txt", std::to_string(group) + "\r\n");
    PutBytes(kernel.DataRoot() / "KORVALManager.ini",
             "[Bridge]\r\nNutListen=127.0.0.1:" + std::to_string(nutPort) +
                 "\r\nMetricsListen=127.0.0.1:" + std::to_string(metricsPort) +
                 "\r\nMonitorUser=monitor\r\nMonitorPassword=Watch-it-4u\r\n" + settings);
    process_.emplace(
        std::vector<std::string>{program.string()}, folder / "bridge.log",
        std::vector<std::string>{"KORVAL_SECRET_KEY=" + (folder / "secret.key").string()});
  }
  std::string Target(const std::string& ups) const {
    return ups + "@127.0.0.1:" + std::to_string(nutPort_);
  }
  std::string Upsc(const std::string& ups) {
    return Capture({kUpsc, Target(ups)}, folder_ / "upsc.out").second;
  }
  // The body of GET /metrics ("" when the bridge does not answer).
  std::string Metrics() const {
    const int fd = Connect(metricsPort_);
    std::string reply;
    if (fd >= 0) {
      const std::string request = "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n";
      send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buffer[4096];
      for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<size_t>(n));
      close(fd);
    }
    const size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? "" : reply.substr(body + 4);
  }
  std::string Log() const { return GetBytes(folder_ / "bridge.log"); }
  // One NUT command line and the first line of its reply ("" without one).
  std::string Ask(const std::string& line) const {
    const int fd = Connect(nutPort_);
    std::string reply;
    if (fd >= 0) {
      const std::string request = line + "\n";
      send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char c;
      while (recv(fd, &c, 1, 0) == 1) {
        reply += c;
        if (c == '\n')
          break;
      }
      close(fd);
    }
    return reply;
  }
  // Resident memory of the running bridge in bytes (0 when it is not found).
  size_t Rss() const {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      if (fs::read_symlink(entry.path() / "exe", error) != program_)
        continue;
      const std::string status = GetBytes(entry.path() / "status");
      const size_t at = status.find("VmRSS:");
      if (at != std::string::npos)
        return std::stoull(status.substr(at + 6)) * 1024;
    }
    return 0;
  }

 private:
  // A TCP connection to the port on 127.0.0.1 whose reads give up after 5 s;
  // -1 when it cannot be made.
  static int Connect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  fs::path folder_;
  fs::path program_;
  uint16_t nutPort_;
  uint16_t metricsPort_;
  std::optional<Process> process_;
};

// What every system test of the bridge needs first: root (the simulator's
// ports), the simulator, and a network namespace of the test's own. A
// fixture that needs more calls this SetUp and returns when it skipped.
class BridgeSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Privileged())
      GTEST_SKIP() << "the simulator needs root for its ports, the test root for its namespaces";
    if (std::string(KORVAL_UPSSIM).empty())
      GTEST_SKIP() << "upssim is not built";
    ASSERT_TRUE(OwnLoopback()) << "no network namespace of the test's own: " << strerror(errno);
  }
};

}  // namespace korval::kernel::system_testing
