// Wrong passwords from 200 loopback addresses against a real KORVALbridge
// (the library, its loop on a thread of its own, over real sockets) whose
// HTTP listener asks for basic authentication with a yescrypt hash. While
// the flood goes on it measures:
//   1. how fast NUT answers VER (a new connection each time): the goal is
//      a median under 5 ms, as without the flood;
//   2. how long a right login takes the first time (it is hashed, behind at
//      most one check of each other share) and once remembered (no hash);
//   3. how many wrong passwords were tried (each answered 401).
// As root the flood comes from another local user (nobody), as an attacker's
// would, and the bench's own root settings let one user hold that many
// connections; otherwise both share the test's user, and the right login
// waits its turn in that user's queue.
// usage: korval_auth_flood [--seconds S]
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/http_access.h"
#include "common/base/clock.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kAddresses = 200;
constexpr const char* kPassword = "Scrape-it-4u";

void Write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

int Connect(const std::string& from, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One exchange; the reply up to until (or the end).
std::string Ask(const std::string& from, uint16_t port, const std::string& request,
                const std::string& until = "") {
  const int fd = Connect(from, port);
  if (fd < 0)
    return {};
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[8192];
  for (ssize_t n; (until.empty() || reply.find(until) == std::string::npos) &&
                  (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<size_t>(n));
  close(fd);
  return reply;
}

std::string Base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0)
    out += kAlphabet[(bits << (6 - count)) & 63];
  while (out.size() % 4 != 0)
    out += '=';
  return out;
}

std::string Scrape(const std::string& password) {
  return "GET /metrics HTTP/1.1\r\nHost: bench\r\nAuthorization: Basic " +
         Base64(std::string("prometheus:") + password) + "\r\n\r\n";
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

double Ms(Steady::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// NUT's answer times for count VERs, one connection each.
std::vector<double> NutTimes(uint16_t port, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Steady::now();
    const std::string reply = Ask("127.0.0.1", port, "VER\n", "\n");
    if (reply.empty())
      times.push_back(10000);
    else
      times.push_back(Ms(Steady::now() - start));
    std::this_thread::sleep_for(2ms);
  }
  return times;
}

// The flood: one thread per address, each sending wrong passwords one after
// another; the 401s counted in tried, until stop closes.
[[noreturn]] void Flood(uint16_t port, int stop, int seconds) {
  std::atomic<long> tried{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAddresses; ++i) {
    threads.emplace_back([&, i] {
      const std::string from = "127.7." + std::to_string(i / 100) + "." + std::to_string(i % 100 + 1);
      for (long n = 0; !done; ++n) {
        const std::string reply = Ask(from, port, Scrape("guess-" + std::to_string(n)));
        if (reply.rfind("HTTP/1.1 401", 0) == 0)
          ++tried;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  char byte;
  (void)!read(stop, &byte, 1);
  done = true;
  for (auto& t : threads)
    t.join();
  std::printf("  wrong passwords tried and refused: %ld (%.0f a second)\n", tried.load(),
              static_cast<double>(tried.load()) / seconds);
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--seconds")
      seconds = std::atoi(argv[i + 1]);
  const fs::path base = fs::path("/dev/shm") / ("korval-auth-flood-" + std::to_string(getpid()));
  const fs::path data = base / "data";
  fs::create_directories(data / "7001");
  Write(data / "GroupList.txt", "7001\r\n");
  Write(data / "7001/IPList.txt", "10.5.0.1\r\n");
  Write(data / "7001/UPSNameList.txt", "UPS 1\r\n");
  Write(data / "7001/DisData.Dat", "");
  Write(data / "KORVALManager.ini",
        "[Bridge]\r\nNutListen=127.0.0.1:0\r\nMetricsListen=127.0.0.1:0\r\n"
        "MaxConnections=4096\r\nMaxConnectionsPerAddress=4096\r\n");
  const std::string hash = korval::bridge::HashPassword(kPassword);
  Write(base / "KORVALdesk.conf", "[Bridge]\nHttpUser=prometheus\nHttpPasswordHash=" + hash +
                                      "\nMaxConnections=4096\nMaxConnectionsPerUser=4096\n");
  fs::permissions(base, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  korval::SystemClock clock;
  korval::bridge::KORVALbridge bridge(
      clock, data.string() + "/", (base / "secret.key").string(),
      [](std::string_view m) { std::fprintf(stderr, "bridge: %.*s\n", int(m.size()), m.data()); },
      [](std::string_view) {});
  bridge.UseSystemSettings((base / "KORVALdesk.conf").string(), getuid());
  if (!bridge.FormCreate())
    return 1;
  const uint16_t nut = bridge.NutPort();
  const uint16_t http = bridge.MetricsPort();
  std::atomic<bool> running{true};
  std::thread loop([&] {
    while (running)
      bridge.RunFor(20ms);
  });

  const std::vector<double> quiet = NutTimes(nut, 300);
  std::printf("NUT VER without the flood: median %.3f ms, 99th percentile %.3f ms\n",
              Percentile(quiet, 0.5), Percentile(quiet, 0.99));

  int stop[2];
  if (pipe(stop) != 0)
    return 1;
  std::fflush(stdout);
  const pid_t flood = fork();
  if (flood == 0) {
    close(stop[1]);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(90);
    Flood(http, stop[0], seconds);
  }
  close(stop[0]);
  std::printf("%d addresses of wrong passwords for %d s%s:\n", kAddresses, seconds,
              geteuid() == 0 ? " (as the user nobody)" : " (as this user)");
  std::fflush(stdout);
  std::this_thread::sleep_for(1s);  // the flood under way, its queue full
  auto start = Steady::now();
  const bool firstRight = Ask("127.0.0.1", http, Scrape(kPassword)).rfind("HTTP/1.1 200", 0) == 0;
  const double firstMs = Ms(Steady::now() - start);
  start = Steady::now();
  const bool againRight = Ask("127.0.0.1", http, Scrape(kPassword)).rfind("HTTP/1.1 200", 0) == 0;
  const double againMs = Ms(Steady::now() - start);
  const std::vector<double> busy = NutTimes(nut, std::max(50, seconds * 100 - 400));
  (void)!write(stop[1], "x", 1);
  close(stop[1]);
  int status = 0;
  waitpid(flood, &status, 0);
  std::printf("  NUT VER: median %.3f ms, 99th percentile %.3f ms, max %.3f ms (goal: median under 5 ms)\n",
              Percentile(busy, 0.5), Percentile(busy, 0.99), Percentile(busy, 1.0));
  std::printf("  the right login: %s in %.1f ms the first time (hashed), %s in %.3f ms remembered\n",
              firstRight ? "accepted" : "REFUSED", firstMs, againRight ? "accepted" : "REFUSED",
              againMs);
  running = false;
  loop.join();
  fs::remove_all(base);
  const bool ok = Percentile(busy, 0.5) < 5.0 && firstRight && againRight;
  std::printf("%s\n", ok ? "auth flood: pass" : "auth flood: FAIL");
  return ok ? 0 : 1;
}
