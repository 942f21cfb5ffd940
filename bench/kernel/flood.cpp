// korval_flood: does a flood of datagrams on the group port put the kernel's
// tick out of step or keep listed devices from being decoded?
//
// Runs a real KORVALcore (a copy next to a fresh program folder, data root on
// tmpfs) with listed agent devices on 127.0.5.129.. that answer its polls,
// first in calm, then while strangers on 127.0.5.200.. send garbage and the
// listed devices send status replies unasked, at a fixed total rate. The tick
// is seen where it acts: each tick sends exactly one datagram to one device,
// so the gaps between the arrivals of the kernel's datagrams are its tick
// intervals. "DisData.Dat" is read every second to see the listed devices'
// LastReply move on.
//
//   korval_flood [--seconds 30] [--calm 10] [--rate 20000] [--devices 8]
//                [--port 7531] [--bin DIR]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/device_table.h"

// Installs and starts a KORVALcore process, answers its polls from one thread, sends it the flood
// from another, and compares what it did in calm and under load. Main builds the folders first,
// then binds the device sockets and starts the answering thread before the kernel, so that the
// first poll already finds someone listening. The flood borrows the device sockets, because a
// listed device's reply has to come from that device's address. The threads hand over their
// results through a mutex-guarded list and atomic counters. The verdict is worked out after both
// threads have been joined, from the poll arrival times and one table snapshot a second.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using korval::kernel::DecodeDeviceRecord;
using korval::kernel::DeviceRecord;
using korval::kernel::kDeviceRecordSize;
using korval::kernel::kDisplayFileSize;
using korval::kernel::kKindAgent;
using Steady = std::chrono::steady_clock;

// Last octets of the addresses. Up to 50 devices take 129 to 178 and the 32 strangers take 200 to
// 231, so the two ranges stay apart; raising the device limit past 71 would make them overlap.
constexpr int kFirstDevice = 129;
constexpr int kFirstStranger = 200;
constexpr int kStrangers = 32;
constexpr uint16_t kAgentPort = 2601;
constexpr uint16_t kSnmpPort = 161;
// The furthest a tick interval may stray from one second, early or late, in either phase.
constexpr double kLimitMs = 50.0;

struct Options {
  double seconds = 30;
  double calm = 10;
  int rate = 20000;
  int devices = 8;
  uint16_t port = 7531;
  std::string bin;
};

std::string Address(int last) {
  return "127.0.5." + std::to_string(last);
}

// Gives a UDP socket bound to the address, or -1 on failure; the caller closes it. Port 0 lets the
// system choose a free port. SOCK_CLOEXEC keeps the socket out of the KORVALcore process spawned
// later.
int BoundSocket(const std::string& address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// An agent on utility power; load tells whose reply the kernel decoded last.
std::array<uint8_t, 30> AgentReply(uint8_t load) {
  // The bytes not named here are zero. The eleven values fill offsets 5 to 15, which puts load at
  // offset 11, and the trailer takes the last three of the 30 bytes.
  std::array<uint8_t, 30> reply{'Q', 'V', 'T', 'R', 0x01};
  const uint8_t values[] = {0, 230, 0, 230, 0x07, 0x08, load, 100, 50, 50, 25};
  std::copy(std::begin(values), std::end(values), reply.begin() + 5);
  reply[27] = 'E';
  reply[28] = 'N';
  reply[29] = 'D';
  return reply;
}

// Datagrams that no rule of the decoder accepts from an unlisted sender, so
// the kernel learns no device from them: noise, a cut-off SNMP message
// longer than 200 bytes (the completeness check runs), a short SNMP message
// (the pattern scan is only for listed senders) and an agent reply with a
// broken trailer.
std::vector<std::vector<uint8_t>> Garbage() {
  // The fixed seed makes runs with the same standard library send the same garbage, so their
  // results can be compared.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::vector<uint8_t>> garbage;
  // 1472 bytes is the most that a 1500-byte Ethernet packet holds after 20 bytes of IP header and
  // 8 of UDP header.
  for (size_t size : {1u, 64u, 512u, 1472u}) {
    std::vector<uint8_t> noise(size);
    for (uint8_t& b : noise)
      b = static_cast<uint8_t>(byte(random));
    // A fixed first byte, so that noise cannot begin by chance with the 0x30 of an SNMP message or
    // the Q of an agent reply.
    noise[0] = 0x55;
    garbage.push_back(noise);
  }
  std::vector<uint8_t> cut(300);
  for (uint8_t& b : cut)
    b = static_cast<uint8_t>(byte(random) & 0x7F);
  // A BER sequence whose length is given in the next two bytes: 0x01E7 is 487, so with its 4
  // header bytes the message claims 491 bytes while only 300 are sent.
  cut[0] = 0x30;
  cut[1] = 0x82;
  cut[2] = 0x01;
  cut[3] = 0xE7;
  garbage.push_back(cut);
  std::vector<uint8_t> shortSnmp(60, 0x02);
  shortSnmp[0] = 0x30;
  garbage.push_back(shortSnmp);
  // A well-formed reply except for its last byte, so only the trailer speaks against it.
  std::array<uint8_t, 30> broken = AgentReply(99);
  broken[29] = 'X';
  garbage.emplace_back(broken.begin(), broken.end());
  return garbage;
}

double Seconds(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The listed devices: answer every agent poll, note when each of the kernel's
// datagrams arrived.
class Responder {
 public:
  // Binds the sockets without starting the thread. A failed agent socket stays in the list as -1,
  // where ok() finds it; a failed card socket is tolerated and skipped later.
  explicit Responder(int devices) {
    for (int i = 0; i < devices; ++i) {
      agents_.push_back(BoundSocket(Address(kFirstDevice + i), kAgentPort));
      // Probes of a device not identified yet go to 161; without root they are not seen.
      cards_.push_back(BoundSocket(Address(kFirstDevice + i), kSnmpPort));
    }
  }
  // The thread is joined before the sockets are closed, since it polls and reads them until it
  // ends.
  ~Responder() {
    Stop();
    for (int fd : agents_)
      close(fd);
    for (int fd : cards_)
      if (fd >= 0)
        close(fd);
  }
  bool ok() const { return std::find(agents_.begin(), agents_.end(), -1) == agents_.end(); }
  // Lends the descriptors; they stay owned by this object, which must outlive whoever sends
  // through them.
  const std::vector<int>& AgentSockets() const { return agents_; }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  // May be called more than once: main stops the thread before reading the results, and the
  // destructor then finds nothing left to join. The wait is short because the thread looks at
  // stop_ at least about every 100 ms.
  void Stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  // Returns a copy made under the lock, so it can be called while the thread is still adding
  // arrivals.
  std::vector<Steady::time_point> Arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  void Run() {
    std::vector<pollfd> fds;
    for (int fd : agents_)
      fds.push_back({fd, POLLIN, 0});
    for (int fd : cards_)
      if (fd >= 0)
        fds.push_back({fd, POLLIN, 0});
    const std::array<uint8_t, 30> reply = AgentReply(25);
    uint8_t buffer[1500];
    while (!stop_) {
      // The timeout is there so that stop_ is noticed even when no datagram comes. A timeout and
      // an error both just go round again.
      if (poll(fds.data(), fds.size(), 100) <= 0)
        continue;
      // Taken once, right after poll returns, so that reading and answering do not add to the
      // measured arrival times.
      const Steady::time_point now = Steady::now();
      for (const pollfd& p : fds) {
        if (!(p.revents & POLLIN))
          continue;
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        // One datagram is read per socket and round. Poll reports a socket again as long as
        // something is queued, so the rest follows in the next rounds.
        const ssize_t n =
            recvfrom(p.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (n <= 0)
          continue;
        {
          // Arrivals on both ports are noted, because a tick may send an SNMP probe instead of an
          // agent poll. The lock is released before the reply is sent.
          std::lock_guard lock(mutex_);
          arrivals_.push_back(now);
        }
        // Only agent polls are answered. The reply leaves through the socket that was polled, so
        // it carries the address of the device the kernel asked.
        if (n >= 4 && std::memcmp(buffer, "QVTG", 4) == 0)
          sendto(p.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromSize);
      }
    }
  }

  std::vector<int> agents_;
  std::vector<int> cards_;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::vector<Steady::time_point> arrivals_;
};

// Sends rate datagrams a second to the group port in bursts of one
// millisecond: three in four from strangers, one in four a listed device's reply.
class Flooder {
 public:
  // Copies the listed descriptors without taking them over and opens one socket of its own for
  // each stranger. As with the devices, a failed bind is kept as -1 for ok() to report.
  Flooder(int rate, uint16_t port, const std::vector<int>& listed) : rate_(rate), listed_(listed) {
    for (int i = 0; i < kStrangers; ++i)
      strangers_.push_back(BoundSocket(Address(kFirstStranger + i), 0));
    target_.sin_family = AF_INET;
    target_.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.5.254", &target_.sin_addr);
  }
  ~Flooder() {
    Stop();
    // Only the strangers' sockets are closed here; the listed ones belong to the Responder.
    for (int fd : strangers_)
      if (fd >= 0)
        close(fd);
  }
  bool ok() const {
    return std::find(strangers_.begin(), strangers_.end(), -1) == strangers_.end();
  }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  uint64_t Sent() const { return sent_; }
  uint64_t Failed() const { return failed_; }

 private:
  // Only a datagram accepted in full counts as sent. That says nothing of its arrival: what the
  // kernel's receive queue turns away is counted by SocketDrops.
  void Send(int fd, const uint8_t* data, size_t size) {
    if (sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) ==
        static_cast<ssize_t>(size)) {
      ++sent_;
    } else {
      ++failed_;
    }
  }

  void Run() {
    const std::vector<std::vector<uint8_t>> garbage = Garbage();
    const std::array<uint8_t, 30> reply = AgentReply(77);
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    uint64_t n = 0;
    double owed = 0;
    while (!stop_) {
      // The wake-up time moves on by exactly 1 ms from the previous one, not from now. After a
      // late wake-up the next sleeps return at once until the lost time is caught up, so the
      // average rate holds.
      due.tv_nsec += 1000000;
      if (due.tv_nsec >= 1000000000) {
        due.tv_nsec -= 1000000000;
        ++due.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
      // The fraction is carried over to the next millisecond. A rate of 20000 gives 20 datagrams
      // each time; 2500 gives 2.5, sent as 2 and 3 by turns.
      owed += rate_ / 1000.0;
      for (; owed >= 1; owed -= 1, ++n) {
        // n = 3 goes out from the first listed device, n = 7 from the second, and so on in a
        // circle. With 8 devices at 20000 a second, each sends 625 replies a second on top of its
        // answers to polls.
        if (n % 4 == 3) {
          Send(listed_[(n / 4) % listed_.size()], reply.data(), reply.size());
        } else {
          // There are seven kinds of garbage. As 7 and 4 share no factor, leaving out each fourth
          // n still lets all kinds take their turn.
          const std::vector<uint8_t>& g = garbage[n % garbage.size()];
          Send(strangers_[n % strangers_.size()], g.data(), g.size());
        }
      }
    }
  }

  int rate_;
  std::vector<int> listed_;
  std::vector<int> strangers_;
  sockaddr_in target_{};
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  // Atomic because the sending thread counts while another thread may read them.
  std::atomic<uint64_t> sent_ = 0;
  std::atomic<uint64_t> failed_ = 0;
};

// Gives the first records of the display file, or an empty list when the file is missing or does
// not have its full size, for example while it is being written. Callers must take empty as "not
// known", not as "no devices".
std::vector<DeviceRecord> ReadTable(const std::string& path, int devices) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<DeviceRecord> records;
  if (bytes.size() != kDisplayFileSize)
    return records;
  for (int i = 0; i < devices; ++i) {
    std::array<uint8_t, kDeviceRecordSize> record{};
    std::memcpy(record.data(), bytes.data() + i * kDeviceRecordSize, kDeviceRecordSize);
    records.push_back(DecodeDeviceRecord(record));
  }
  return records;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain blanks or brackets, so the
  // fields are counted from the last closing one. What follows starts with field 3; fields 14 and
  // 15 are the user and system time in clock ticks. With 100 ticks a second, 150 and 50 make 2.0
  // seconds.
  const size_t end = text.rfind(')');
  if (end == std::string::npos)
    return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14)
      user = std::stoull(field);
    if (i == 15)
      system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Datagrams that the kernel's socket on port dropped because its receive
// queue was full (the last column of /proc/net/udp).
unsigned long long SocketDrops(uint16_t port) {
  char local[16];
  // The table shows ports as four upper-case hex digits after a colon: 7531 is matched as ":1D6B".
  std::snprintf(local, sizeof local, ":%04X", port);
  std::ifstream in("/proc/net/udp");
  unsigned long long drops = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string slot, address, field;
    fields >> slot >> address;
    if (address.size() < 5 || address.compare(address.size() - 5, 5, local) != 0)
      continue;
    std::string last;
    while (fields >> field)
      last = field;
    // Adds up all sockets on this port, whatever their address. The count runs from the opening of
    // each socket, so the caller takes the difference of two readings.
    drops += std::strtoull(last.c_str(), nullptr, 10);
  }
  return drops;
}

struct Deviation {
  size_t ticks = 0;
  double minMs = 0;
  double maxMs = 0;
};

// Tick intervals from the arrivals inside [from, to), as deviations from 1 s.
Deviation TickDeviation(const std::vector<Steady::time_point>& arrivals, Steady::time_point from,
                        Steady::time_point to) {
  Deviation d;
  bool first = true;
  for (size_t i = 1; i < arrivals.size(); ++i) {
    // Both ends must lie inside the window, so the interval that spans the change from calm to
    // flood counts for neither phase.
    if (arrivals[i - 1] < from || arrivals[i] >= to)
      continue;
    // Arrivals 1.003 s apart give +3 ms and 0.998 s apart give -2 ms. The first interval sets both
    // limits, so the zeros they start with do not pass for measurements.
    const double ms = (Seconds(arrivals[i - 1], arrivals[i]) - 1.0) * 1000.0;
    d.minMs = first ? ms : std::min(d.minMs, ms);
    d.maxMs = first ? ms : std::max(d.maxMs, ms);
    first = false;
    ++d.ticks;
  }
  return d;
}

// Reads name and value pairs over the defaults already in options. An unknown name fails at once.
bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--seconds")
      options.seconds = std::stod(value);
    else if (name == "--calm")
      options.calm = std::stod(value);
    else if (name == "--rate")
      options.rate = std::stoi(value);
    else if (name == "--devices")
      options.devices = std::clamp(std::stoi(value), 1, 50);
    else if (name == "--port")
      options.port = static_cast<uint16_t>(std::stoi(value));
    else if (name == "--bin")
      options.bin = value;
    else
      return false;
  }
  // With the program name, complete pairs make argc odd. A lone "--rate" gives 2: the loop does
  // not run, and the result is false.
  return argc % 2 == 1;
}

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class Installation {
 public:
  // Lays out the folders but starts nothing. The options are kept by reference, so they must
  // outlive this object.
  Installation(const Options& options) : options_(options) {
    std::string disk = (fs::temp_directory_path() / "korval-flood-XXXXXX").string();
    std::string shm = "/dev/shm/korval-flood-XXXXXX";
    // mkdtemp replaces the X characters in the strings themselves, which afterwards hold the real
    // folder names.
    if (mkdtemp(disk.data()) == nullptr || mkdtemp(shm.data()) == nullptr)
      return;
    program_ = disk;
    data_ = shm;
    group_ = data_ / std::to_string(options.port);
    fs::copy_file(fs::path(options.bin) / "KORVALcore", program_ / "KORVALcore");
    fs::copy_file(fs::path(options.bin) / "English.txt", program_ / "English.txt");
    WriteText(program_ / "UserPath.dat", data_.string() + "/\r\n,");
    std::string devices;
    for (int i = 0; i < options.devices; ++i) {
      devices += Address(kFirstDevice + i) + "\r\n";
      WriteText(group_ / Address(kFirstDevice + i) / "KORVAL.ini",
                "[Record]\r\nEnable=1\r\n[Setting]\r\nBatteryDate=60000\r\n");
    }
    WriteText(group_ / "IPList.txt", devices);
    WriteText(group_ / "UPSNameList.txt", devices);
    // Set last, so that Start refuses to run the kernel when the folders could not be made.
    ready_ = true;
  }
  ~Installation() {
    // The kernel is ended and waited for before its folders are removed, so it cannot write into
    // them during the removal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code error;
    if (!program_.empty())
      fs::remove_all(program_, error);
    if (!data_.empty())
      fs::remove_all(data_, error);
  }

  bool Start() {
    if (!ready_)
      return false;
    const std::string program = (program_ / "KORVALcore").string();
    const std::string port = std::to_string(options_.port);
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(port.c_str()),
                          nullptr};
    return posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) == 0;
  }
  // With WNOHANG, waitpid returns 0 only while the child is still running. An ended child gives
  // its pid once and an error after that, and both count as not running.
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t Pid() const { return pid_; }
  std::vector<DeviceRecord> Table() const {
    return ReadTable((group_ / "DisData.Dat").string(), options_.devices);
  }
  size_t ListedLines() const {
    std::ifstream in(group_ / "IPList.txt");
    size_t lines = 0;
    for (std::string line; std::getline(in, line);)
      lines += !line.empty();
    return lines;
  }

 private:
  const Options& options_;
  fs::path program_;
  fs::path data_;
  fs::path group_;
  bool ready_ = false;
  pid_t pid_ = -1;
};

// The folder of this program rather than the working directory, so KORVALcore is found beside it
// wherever it is called from; "." when the link cannot be read.
std::string OwnFolder() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : self.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.bin = OwnFolder();
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: korval_flood [--seconds S] [--calm S] [--rate N] [--devices N] "
                 "[--port P] [--bin DIR]\n");
    return 2;
  }
  // The order of these three objects matters when they go: the flood ends first, then the
  // responder whose sockets it borrows, and the kernel process and its folders last.
  Installation installation(options);
  Responder responder(options.devices);
  if (!responder.ok()) {
    std::fprintf(stderr, "korval_flood: cannot bind the devices' addresses on port %u\n",
                 kAgentPort);
    return 1;
  }
  Flooder flooder(options.rate, options.port, responder.AgentSockets());
  if (!flooder.ok()) {
    std::fprintf(stderr, "korval_flood: cannot bind the strangers' addresses\n");
    return 1;
  }
  responder.Start();
  if (!installation.Start()) {
    std::fprintf(stderr, "korval_flood: cannot start KORVALcore from %s\n", options.bin.c_str());
    return 1;
  }

  // Every device identified as an agent and evaluated as linked since: each
  // needs one agent poll (an unidentified device is probed by SNMP and agent
  // poll by turns) and one more visit to clear the link lost before it.
  const Steady::time_point started = Steady::now();
  for (;;) {
    const std::vector<DeviceRecord> table = installation.Table();
    // all_of is true for an empty table, so a table that could not be read has to be ruled out
    // first.
    const bool linked = !table.empty() && std::all_of(table.begin(), table.end(), [](auto& r) {
      return r.DeviceKind == kKindAgent && r.LinkLost == 0;
    });
    if (linked)
      break;
    // The time allowed grows with the devices, as the kernel visits one per tick: 8 devices get 4
    // * 8 + 10 = 42 seconds.
    if (!installation.Running() || Seconds(started, Steady::now()) > 4.0 * options.devices + 10) {
      std::fprintf(stderr, "korval_flood: the devices were not identified\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  const auto sleepFor = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
  const Steady::time_point calmStart = Steady::now();
  sleepFor(options.calm);
  const Steady::time_point floodStart = Steady::now();
  // Both readings are taken before the first flood datagram, so start-up and the calm phase stay
  // out of the differences.
  const double cpuBefore = CpuSeconds(installation.Pid());
  const unsigned long long dropsBefore = SocketDrops(options.port);
  flooder.Start();
  std::vector<std::vector<DeviceRecord>> snapshots;
  for (int second = 0; second < static_cast<int>(std::lround(options.seconds)); ++second) {
    sleepFor(1.0);
    snapshots.push_back(installation.Table());
  }
  // Joins the sending thread, so the end time and the counters read from here on are final.
  flooder.Stop();
  const Steady::time_point floodEnd = Steady::now();
  const double cpu = CpuSeconds(installation.Pid()) - cpuBefore;
  const unsigned long long drops = SocketDrops(options.port) - dropsBefore;
  // Lets the kernel run on for more than one tick before the device list is read.
  sleepFor(1.5);
  responder.Stop();

  const std::vector<Steady::time_point> arrivals = responder.Arrivals();
  const Deviation calm = TickDeviation(arrivals, calmStart, floodStart);
  const Deviation flood = TickDeviation(arrivals, floodStart, floodEnd);
  const double floodSeconds = Seconds(floodStart, floodEnd);

  // A device was decoded in a second when its LastReply moved on in it.
  size_t advanced = 0;
  size_t pairs = 0;
  size_t notAgent = 0;
  size_t lost = 0;
  for (size_t s = 1; s < snapshots.size(); ++s) {
    // A second whose table could not be read, or the one after it, is left out of the pairs
    // instead of being held against the devices.
    if (snapshots[s].size() != static_cast<size_t>(options.devices) ||
        snapshots[s - 1].size() != snapshots[s].size())
      continue;
    for (int d = 0; d < options.devices; ++d) {
      ++pairs;
      advanced += snapshots[s][d].LastReply > snapshots[s - 1][d].LastReply;
      notAgent += snapshots[s][d].DeviceKind != kKindAgent;
      lost += snapshots[s][d].LinkLost != 0;
    }
  }
  const size_t listed = installation.ListedLines();
  const bool running = installation.Running();

  std::printf("KORVALcore, %d listed agent devices, group port %u\n", options.devices,
              options.port);
  std::printf("  calm  %5.1f s: %3zu tick intervals, deviation from 1 s %+.2f .. %+.2f ms\n",
              Seconds(calmStart, floodStart), calm.ticks, calm.minMs, calm.maxMs);
  std::printf(
      "  flood %5.1f s: %.0f datagrams/s sent (%llu failed), %llu dropped by the kernel's "
      "socket, kernel CPU %.1f %%\n",
      floodSeconds, static_cast<double>(flooder.Sent()) / floodSeconds,
      static_cast<unsigned long long>(flooder.Failed()), drops, 100.0 * cpu / floodSeconds);
  std::printf("  flood %5.1f s: %3zu tick intervals, deviation from 1 s %+.2f .. %+.2f ms\n",
              floodSeconds, flood.ticks, flood.minMs, flood.maxMs);
  std::printf("  LastReply moved on in %zu of %zu device-seconds; devices listed at the end: %zu\n",
              advanced, pairs, listed);

  // N arrivals enclose N - 1 intervals: a flood of a little over 30 seconds must show at least 29.
  const size_t expectedTicks = static_cast<size_t>(floodSeconds) - 1;
  bool pass = running;
  // Prints each verdict and remembers a failure, so one failed check does not hide the results of
  // the later ones.
  const auto check = [&pass](bool ok, const char* what) {
    std::printf("  %s  %s\n", ok ? "pass" : "FAIL", what);
    pass = pass && ok;
  };
  check(flood.ticks >= expectedTicks, "one tick a second throughout the flood");
  check(std::max(std::fabs(flood.minMs), std::fabs(flood.maxMs)) <= kLimitMs &&
            std::max(std::fabs(calm.minMs), std::fabs(calm.maxMs)) <= kLimitMs,
        "ticks within 1 s +- 50 ms");
  if (notAgent != 0 || lost != 0) {
    std::printf("  device-seconds not seen as an agent: %zu; with the link lost: %zu\n", notAgent,
                lost);
  }
  // Without pairs > 0, a run with no usable snapshots would pass as 0 of 0.
  check(pairs > 0 && advanced == pairs && notAgent == 0 && lost == 0,
        "every listed device decoded every second, none lost");
  check(listed == static_cast<size_t>(options.devices), "no device learned from the garbage");
  if (!running)
    std::printf("  FAIL  KORVALcore ended\n");
  return pass ? 0 : 1;
}
