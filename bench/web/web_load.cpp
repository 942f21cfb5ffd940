// A real KORVALbridge (found next to this program, with its web/ folder)
// over a data root on tmpfs with one group of 64 answering devices whose
// display file this program rewrites every second, as a kernel does. It
// measures:
//   1. the answer time of GET /api/v1/status (each request a new connection,
//      as a poller makes it), with and without If-None-Match;
//   2. the bridge's CPU and resident memory while 16 pages, from 16 loopback
//      addresses, listen on /api/v1/stream for the given time.
// usage: korval_web_load [--seconds S] [--requests N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/clock.h"
#include "common/formats/display_file.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kPort = 34981;
constexpr uint16_t kGroup = 7581;
// Pages of one local user: the bridge takes at most 16 connections of one
// user on a listener.
constexpr int kPages = 16;

void Write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Only LastReply depends on the tick; the other fields stay the same from one call to the next.
// The remainder keeps the sign of tick - i, so adding 64 gives an age of 1 to 127 s, never in the
// future. At tick 0, device 0 answered 64 s ago and device 10 answered 54 s ago. DateTime counts
// in days, hence the division by 86400.
std::array<korval::DeviceRecord, korval::kMaxDevices> Records(int tick) {
  std::array<korval::DeviceRecord, korval::kMaxDevices> records{};
  const korval::DateTime now = korval::SystemClock().Now();
  for (size_t i = 0; i < records.size(); ++i) {
    korval::DeviceRecord& r = records[i];
    r.InputVoltage = 230;
    r.OutputVoltage = 229;
    r.OutputLoad = static_cast<uint8_t>(30 + (i % 10));
    r.BatteryCapacity = 100;
    r.RuntimeRemaining = 1800;
    r.InputFrequency = 50;
    r.OutputFrequency = 50;
    r.BatteryTemperature = 25;
    r.DeviceKind = korval::kKindAgent;
    r.BatteryDate = 47000;
    // One device per tick is served anew, as the kernel does it.
    r.LastReply = now - static_cast<double>((tick - static_cast<int>(i)) % 64 + 64) / 86400.0;
  }
  return records;
}

// The source port stays 0, so the system picks one, and from only chooses the loopback address the
// bridge sees as its client. Returns -1 when the connection is refused; otherwise the caller owns
// the descriptor and must close it.
int Connect(const char* from) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, from, &source.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One whole exchange; the reply's head and body.
std::string Ask(const std::string& request) {
  const int fd = Connect("127.0.0.1");
  if (fd < 0)
    return {};
  // MSG_NOSIGNAL turns a connection the bridge has closed into an error return; SIGPIPE would end
  // this program before it stops the bridge and removes its folder.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[65536];
  // The reply has no length check: it ends when the bridge closes the connection or recv fails. A
  // connection kept open would hold the caller here.
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<size_t>(n));
  close(fd);
  return reply;
}

struct Usage {
  double cpuSeconds = 0;
  long rssKiB = 0;
};

// Both CPU figures count from the start of the process, so a load is the difference between two
// readings. The resident size is the value at the moment of the call, not a peak.
Usage UsageOf(pid_t pid) {
  Usage usage;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold blanks or a parenthesis, so the
  // split starts after the last one. f[0] is then the third field of the line, the state, and
  // f[11] and f[12] are fields 14 and 15, user and system time in clock ticks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;)
    f.push_back(w);
  if (f.size() > 13)
    usage.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      usage.rssKiB = std::stol(line.substr(6));
  }
  return usage;
}

// Sorts its own copy, so the caller's order stays. values must not be empty. The index is cut down
// to a whole number: of 1000 values, p 0.5 takes index 499, 0.99 takes 989 and 1.0 the largest,
// 999.
double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  int requests = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--seconds")
      seconds = std::atoi(argv[i + 1]);
    else if (std::string(argv[i]) == "--requests")
      requests = std::atoi(argv[i + 1]);
  }
  const fs::path self = fs::canonical("/proc/self/exe").parent_path();
  // On tmpfs, so disk writes do not enter the times; the pid keeps the folders of separate runs
  // apart.
  const fs::path base = fs::path("/dev/shm") / ("korval-web-load-" + std::to_string(getpid()));
  const fs::path program = base / "prog";
  const fs::path data = base / "data";
  fs::create_directories(program);
  fs::create_directories(data / std::to_string(kGroup));
  fs::copy_file(self / "KORVALbridge", program / "KORVALbridge");
  fs::copy(self / "web", program / "web", fs::copy_options::recursive);
  fs::copy_file(self / "English.txt", program / "English.txt");
  // The bridge is started without arguments, so its data root is written into this file beside the
  // program.
  Write(program / "UserPath.dat", data.string() + "/\r\n,");
  Write(data / "GroupList.txt", std::to_string(kGroup) + "\r\n");
  // Port 0 lets the system choose a port for NutListen, which this program does not use;
  // MetricsListen must be the port that Connect() dials.
  Write(data / "KORVALManager.ini", "[Main]\r\nDefLang=English\r\n[Bridge]\r\nNutListen=127.0.0.1:0\r\n"
                                    "MetricsListen=127.0.0.1:" + std::to_string(kPort) + "\r\n");
  std::string addresses, names;
  for (int i = 1; i <= 64; ++i) {
    addresses += "10.5.0." + std::to_string(i) + "\r\n";
    names += "UPS " + std::to_string(i) + "\r\n";
  }
  const fs::path group = data / std::to_string(kGroup);
  Write(group / "IPList.txt", addresses);
  Write(group / "UPSNameList.txt", names);
  Write(group / "DisData.Dat", "");
  int tick = 0;
  // Written before the bridge starts, so that it finds filled records at its first look.
  korval::WriteDisplayFile(group.string() + "/", Records(tick));

  pid_t pid = 0;
  const std::string path = (program / "KORVALbridge").string();
  char* args[] = {const_cast<char*>(path.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, (base / "bridge.log").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, args, environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", path.c_str());
    return 1;
  }
  // Ask() returns an empty string while nothing listens yet, so this waits for the first answer,
  // with at most 100 pauses of 50 ms, about 5 s.
  for (int i = 0; i < 100 && Ask("GET /api/v1/health HTTP/1.1\r\n\r\n").empty(); ++i)
    std::this_thread::sleep_for(50ms);

  // 1. The answer time of the status.
  const std::string plain = "GET /api/v1/status HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::string first = Ask(plain);
  // The tag is cut out from after the six characters of the header's name up to the line end,
  // quotes included, and goes back unchanged in If-None-Match.
  const size_t at = first.find("ETag: ");
  const std::string tag = at == std::string::npos ? "" : first.substr(at + 6, first.find("\r\n", at) - at - 6);
  std::vector<double> full, conditional;
  for (int i = 0; i < requests; ++i) {
    auto start = Clock::now();
    const std::string reply = Ask(plain);
    full.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    Ask("GET /api/v1/status HTTP/1.1\r\nIf-None-Match: " + tag + "\r\n\r\n");
    conditional.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Outside both timed spans, so the rewrite itself is not counted; 1000 requests see ten of
    // them.
    if (i % 100 == 0)
      korval::WriteDisplayFile(group.string() + "/", Records(++tick));
  }
  std::printf("status body: %zu bytes (64 devices)\n", first.size() - first.find("\r\n\r\n") - 4);
  std::printf("GET /api/v1/status: median %.3f ms, 99th percentile %.3f ms, max %.3f ms (limit 5 ms)\n",
              Percentile(full, 0.5), Percentile(full, 0.99), Percentile(full, 1.0));
  std::printf("  with If-None-Match: median %.3f ms, 99th percentile %.3f ms\n",
              Percentile(conditional, 0.5), Percentile(conditional, 0.99));

  // 2. 16 pages on the stream, the display file rewritten every second.
  std::vector<int> pages;
  for (int i = 1; i <= kPages; ++i) {
    const std::string from = "127.0.6." + std::to_string(i);
    const int fd = Connect(from.c_str());
    const std::string request = "GET /api/v1/stream HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n";
    if (fd >= 0)
      send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // A failed connection is kept as -1, which the reading and closing loops pass over.
    pages.push_back(fd);
  }
  // Keeps the cost of opening the streams out of the CPU difference. What the pages are sent
  // meanwhile waits in their sockets and is still counted in received.
  std::this_thread::sleep_for(1s);
  const Usage before = UsageOf(pid);
  size_t received = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    korval::WriteDisplayFile(group.string() + "/", Records(++tick));
    const auto next = Clock::now() + 1s;
    while (Clock::now() < next) {
      char buffer[65536];
      for (int fd : pages) {
        // Empties each socket without waiting, so that full buffers do not keep the bridge from
        // sending.
        for (ssize_t n; fd >= 0 && (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
          received += static_cast<size_t>(n);
      }
      // Without this pause the loop would spin and compete with the bridge for the processor.
      std::this_thread::sleep_for(20ms);
    }
  }
  const Usage after = UsageOf(pid);
  // For example, 0.3 s of CPU time over 60 s gives 0.5 %.
  const double cpu = 100.0 * (after.cpuSeconds - before.cpuSeconds) / seconds;
  std::printf("%d pages on /api/v1/stream for %d s: CPU %.2f %% of a core (limit 1 %%), "
              "RSS %ld kB (limit 16384 kB), %zu bytes sent to the pages\n",
              kPages, seconds, cpu, after.rssKiB, received);
  // The conditional requests are printed but do not decide the result.
  const bool ok = Percentile(full, 0.5) < 5.0 && cpu < 1.0 && after.rssKiB < 16384;
  for (int fd : pages) {
    if (fd >= 0)
      close(fd);
  }
  kill(pid, SIGTERM);
  // The bridge must have ended before its folder is removed, or it could still be writing there.
  waitpid(pid, nullptr, 0);
  fs::remove_all(base);
  std::printf("%s\n", ok ? "web: pass" : "web: FAIL");
  return ok ? 0 : 1;
}
