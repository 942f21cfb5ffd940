// The CPU cost of one kernel tick with a full group: 64 listed agent devices,
// each answering its poll, logging on for all, the data root on tmpfs so that
// the figure is the kernel's own work and the system calls it makes rather
// than the disk. Each iteration is one Timer1Timer on a clock moved by one
// second, followed by the "QVTR" reply of the device it polled. Besides the
// time, the allocations of a tick are counted (operator new, which every
// std::string and container of the kernel goes through).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "kernel/core.h"

namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
// GCC takes the free() below for one of a pointer from new; these are the
// matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace korval::kernel {
namespace {

namespace fs = std::filesystem;

constexpr size_t kDevices = 64;
constexpr uint32_t kTmpfsMagic = 0x01021994;
// Identification, the settle visits, the month folder and the day file take
// eight visits of every device; after that every tick logs a sample.
constexpr int kWarmUpTicks = 10 * static_cast<int>(kDevices);

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string Address(size_t device) {
  return "127.0.5." + std::to_string(device + 1);
}

// An agent on utility power: 230 V in and out, 30 minutes of run time, 25 %
// load, full battery, 50 Hz, 25 degrees; no flags.
std::array<uint8_t, 30> AgentReply() {
  std::array<uint8_t, 30> reply{'Q', 'V', 'T', 'R', 0x01};
  const uint8_t values[] = {0, 230, 0, 230, 0x07, 0x08, 25, 100, 50, 50, 25};
  std::copy(std::begin(values), std::end(values), reply.begin() + 5);
  reply[27] = 'E';
  reply[28] = 'N';
  reply[29] = 'D';
  return reply;
}

// Remembers where the last datagram went so the device can answer it; sends nothing.
class AnsweringEndpoint final : public UdpEndpoint {
 public:
  bool SetLocalPort(uint16_t) override { return true; }
  bool Send(const std::string& host, uint16_t, std::span<const uint8_t>) override {
    lastHost = host;
    return true;
  }
  std::string lastHost;
};

class Installation {
 public:
  // A program folder and a data root in a new folder on tmpfs.
  explicit Installation(bool commandFilePresent) {
    std::string pattern = "/dev/shm/korval-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
      return;
    root_ = pattern;
    const fs::path program = root_ / "prog";
    const fs::path data = root_ / "data";
    const fs::path group = data / "7521";
    WriteText(program / "UserPath.dat", data.string() + "/\r\n,");
    fs::copy_file(std::string(KORVAL_LANGUAGE_DIR) + "English.txt", program / "English.txt");
    std::string devices;
    std::string names;
    for (size_t device = 0; device < kDevices; ++device) {
      devices += Address(device) + "\r\n";
      names += "UPS " + std::to_string(device + 1) + "\r\n";
      WriteText(group / Address(device) / "KORVAL.ini",
                "[Record]\r\nEnable=1\r\nInterval=60\r\n[Setting]\r\nBatteryDate=60000\r\n");
    }
    WriteText(group / "IPList.txt", devices);
    WriteText(group / "UPSNameList.txt", names);
    // A writer creates the command file once and it stays; until then it is missing.
    if (commandFilePresent)
      WriteText(group / "Cmdbuffer.Dat", std::string(8, '\0'));
    core_ = std::make_unique<KORVALcore>(clock_, endpoint_, program.string() + "/",
                                         std::vector<std::string>{"7521"}, 1033,
                                         [](std::string_view) {});
    core_->FormCreate();
  }
  ~Installation() {
    core_.reset();
    std::error_code error;
    if (!root_.empty())
      fs::remove_all(root_, error);
  }

  bool ok() const { return core_ != nullptr; }

  void Tick() {
    clock_.Advance(std::chrono::seconds(1));
    endpoint_.lastHost.clear();
    core_->Timer1Timer();
    if (!endpoint_.lastHost.empty())
      core_->NMUDP1DataReceived(reply_, endpoint_.lastHost, kAgentPort);
  }

  // A running kernel's folders change only when a day or month begins: the
  // warm-up that just created them stands for long ago.
  void AgeFolders() {
    const timespec hourAgo{time(nullptr) - 3600, 0};
    const timespec times[2] = {hourAgo, hourAgo};
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_directory())
        utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
    }
  }

  size_t AgentsLinked() {
    size_t linked = 0;
    for (size_t device = 0; device < kDevices; ++device)
      linked += core_->Table().records[device].DeviceKind == kKindAgent;
    return linked;
  }

 private:
  ManualClock clock_{45366.5};
  AnsweringEndpoint endpoint_;
  fs::path root_;
  std::unique_ptr<KORVALcore> core_;
  const std::array<uint8_t, 30> reply_ = AgentReply();
};

bool OnTmpfs(const char* folder) {
  struct statfs info {};
  return statfs(folder, &info) == 0 && static_cast<uint32_t>(info.f_type) == kTmpfsMagic;
}

// range(0): 1 when "Cmdbuffer.Dat" exists (read every tick), 0 when it is missing.
void BM_Tick64DevicesLogging(benchmark::State& state) {
  if (!OnTmpfs("/dev/shm")) {
    state.SkipWithError("/dev/shm is not a tmpfs");
    return;
  }
  Installation installation(state.range(0) != 0);
  if (!installation.ok()) {
    state.SkipWithError("cannot set up the data root");
    return;
  }
  for (int i = 0; i < kWarmUpTicks; ++i)
    installation.Tick();
  if (installation.AgentsLinked() != kDevices) {
    state.SkipWithError("not every device is linked after the warm-up");
    return;
  }
  installation.AgeFolders();
  const uint64_t allocatedBefore = allocations.load();
  for (auto _ : state)
    installation.Tick();
  state.counters["devices"] = static_cast<double>(kDevices);
  state.counters["allocs/tick"] =
      static_cast<double>(allocations.load() - allocatedBefore) /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(BM_Tick64DevicesLogging)
    ->ArgName("command_file")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korval::kernel
