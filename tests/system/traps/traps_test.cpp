// A trap's whole road with real processes on loopback: upssim plays 64 agent
// devices (127.0.35.1 to .64) of one group and sends a trap from a device's
// address whenever it changes; KORVALtrap, given its socket as systemd's
// socket activation gives it, takes it and writes the hand-over; KORVALcore
// polls that device out of turn and records its event within seconds.
//
// With KORVAL_TRAP_BENCH=N the Bench case measures N rounds of
// trap-to-event-line time, and as many rounds without traps (the receiver
// stopped), and prints the median and 95th percentile of both.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "common/formats/trap_request.h"
#include "common/formats/trap_state.h"
#include "tests/system/kernel/system_harness.h"

namespace korval::kernel::system_testing {
namespace {

constexpr uint16_t kGroup = 17035;
constexpr size_t kDevices = 64;
// 5 * 64 + 6 = 326 seconds from the kernel's start: five rounds of the rotation over 64 devices
// and 6 s more. The 64 is written out here, so it has to follow kDevices when that changes.
constexpr int kSettleSeconds = 5 * 64 + 6;

std::string Address(size_t device) { return "127.0.35." + std::to_string(device + 1); }
std::string Name(size_t device) { return "u" + std::to_string(device); }

// net-snmp's snmptrap -v2c and snmpinform -v2c with upsTrapOnBattery, as captured.
const char* const kTrapV2c =
    "305602010104067075626c6963a7490204280a262e020100020100303b300f06082b0601020101030043030413"
    "c33017060a2b06010603010104010006092b0601020121020001300f060a2b060102012101020100020103";
const char* const kInformV2c =
    "304502010104067075626c6963a638020448035a15020100020100302a300f06082b060102010103004303041"
    "3c43017060a2b06010603010104010006092b0601020121020001";

// Two digits make a byte, so "30" gives 0x30. An odd last digit is left out, and a pair that is
// not hex makes std::stoi throw.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// Port 0 lets the system choose one, which PortOf then reads back. closeOnExec is false just for
// the receiver's socket, which has to survive the exec into the child. A failed socket or bind
// gives -1.
int UdpSocket(const std::string& address, uint16_t port, bool closeOnExec = true) {
  const int fd = socket(AF_INET, SOCK_DGRAM | (closeOnExec ? SOCK_CLOEXEC : 0), 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

// Sends the datagram from address to 127.0.0.1:port; the answer within wait, or empty.
std::vector<uint8_t> Exchange(const std::string& from, uint16_t port, const std::vector<uint8_t>& bytes,
                              std::chrono::milliseconds wait) {
  const int fd = UdpSocket(from, 0);
  if (fd < 0)
    return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // Whole seconds and the rest in microseconds: 2500 ms becomes 2 s and 500000 us. A wait of 0
  // would mean no timeout at all, and recv would block until something came.
  timeval timeout{static_cast<time_t>(wait.count() / 1000),
                  static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::vector<uint8_t> answer(1500);
  const ssize_t n = recv(fd, answer.data(), answer.size(), 0);
  close(fd);
  // recv gives -1 when the time runs out, which becomes an empty vector. Callers therefore read
  // "empty" as "no answer".
  answer.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return answer;
}

// The order of the members matters: they are destroyed from the last to the first, so the
// receiver, the simulator and the kernel go before the folder that holds their files and the
// control socket.
struct World {
  TempFolder temp;
  std::unique_ptr<KernelProcess> kernel;
  std::optional<Process> simulator;
  std::optional<Process> receiver;
  uint16_t trapPort = 0;
  std::chrono::steady_clock::time_point kernelStart;

  fs::path Folder() const { return temp.path(); }
  std::string RequestLog() const { return GetBytes(Folder() / "requests.log"); }
  std::string Socket() const { return (Folder() / "ctl.sock").string(); }

  // Gives the command up to 200 * 10 ms = 2 s to end by itself, then takes its exit code from
  // Stop; -1 stands for no code. Callers expect 0.
  int Control(size_t device, const std::string& change) {
    Process ctl({KORVAL_UPSSIM, "ctl", "--control", Socket(), Name(device), change},
                Folder() / "ctl.log");
    for (int i = 0; i < 200 && ctl.Running(); ++i)
      std::this_thread::sleep_for(10ms);
    return ctl.Stop().value_or(-1);
  }

  void StartReceiver() {
    const fs::path program = Folder() / "trapprog";
    fs::create_directories(program);
    // A copy and not a symbolic link: CpuSeconds finds the process by the path in /proc/<pid>/exe,
    // which for a link would be the file in KORVAL_BIN_DIR. The copy also gets its own
    // UserPath.dat beside it, naming this test's data root.
    if (!fs::exists(program / "KORVALtrap"))
      fs::copy_file(fs::path(KORVAL_BIN_DIR) / "KORVALtrap", program / "KORVALtrap");
    PutBytes(program / "UserPath.dat", kernel->DataRoot().string() + "/\r\n,");
    // The socket as systemd hands it over: descriptor 3, LISTEN_FDS and LISTEN_PID.
    const int fd = UdpSocket("127.0.0.1", trapPort, false);
    ASSERT_GE(fd, 0);
    // trapPort is 0 on the first start, so the system has chosen the port. Start passes the number
    // on to the simulator, and the tests send their own datagrams to it.
    trapPort = PortOf(fd);
    // With sh -c the words after the script become $0 (the program) and $1 (the descriptor's
    // number). $$ is the shell's process id and exec keeps it, so LISTEN_PID names the receiver
    // itself. Without that last exec the receiver would be a child with another id and would not
    // match.
    receiver.emplace(
        std::vector<std::string>{
            "/bin/sh", "-c",
            "exec 3<&\"$1\"; export LISTEN_PID=$$ LISTEN_FDS=1; exec \"$0\"",
            (program / "KORVALtrap").string(), std::to_string(fd)},
        Folder() / "KORVALtrap.log");
    // The child has inherited the socket. A copy left open here would keep the port bound after
    // the receiver has stopped.
    close(fd);
  }

  // The order is fixed by what each step needs: the receiver needs the kernel object's data root,
  // the simulator needs the receiver's port for its traps, and the kernel starts polling once the
  // simulated agents say they are ready.
  void Start() {
    std::vector<std::string> addresses;
    std::vector<std::string> names;
    std::string scenario;
    for (size_t d = 0; d < kDevices; ++d) {
      addresses.push_back(Address(d));
      names.push_back(Name(d));
      scenario += "device " + Name(d) + " agent " + Address(d) + "\n";
    }
    kernel = std::make_unique<KernelProcess>(Folder(), kGroup, addresses, names);
    PutBytes(kernel->DataRoot() / "GroupList.txt", std::to_string(kGroup) + "\r\n");
    StartReceiver();
    PutBytes(Folder() / "lab.scn", scenario);
    simulator.emplace(
        std::vector<std::string>{KORVAL_UPSSIM, "run", "--scenario", (Folder() / "lab.scn").string(),
                                 "--log", (Folder() / "requests.log").string(), "--control",
                                 Socket(), "--work", (Folder() / "sim").string(), "--trap-sink",
                                 "127.0.0.1:" + std::to_string(trapPort)},
        Folder() / "upssim.out");
    ASSERT_TRUE(WaitFor(
        [&] { return GetBytes(Folder() / "upssim.out").find("upssim: ready") != std::string::npos; },
        30s))
        << GetBytes(Folder() / "upssim.out");
    kernel->Start();
    kernelStart = std::chrono::steady_clock::now();
  }

  // Until every device has passed its settling visits.
  void WaitSettled() {
    // The deadline counts from the kernel's start and not from the call. The first test waits for
    // what is left of the 326 s, and later tests pass at once.
    const auto settled = kernelStart + std::chrono::seconds(kSettleSeconds);
    while (std::chrono::steady_clock::now() < settled)
      std::this_thread::sleep_for(200ms);
  }

  // Poll lines of the request log for a device.
  size_t Polls(size_t device) const {
    const std::string log = RequestLog();
    // The space on both sides keeps u6 from matching the lines of u63.
    const std::string mark = " " + Name(device) + " agent ";
    size_t count = 0;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      const size_t end = log.find('\n', at);
      // Adds 1 when the rest of the line, after the device's name, holds " poll "; other kinds of
      // log line for the device add 0.
      count += log.substr(at, end - at).find(" poll ") != std::string::npos;
    }
    return count;
  }
  // The device that the rotation polled last.
  std::optional<size_t> RotationDevice() const {
    const std::string log = RequestLog();
    const size_t at = log.rfind(" agent ");
    if (at == std::string::npos)
      return std::nullopt;
    // Steps back from " agent " to the " u" before it and reads the digits between them: " u12
    // agent " gives 12.
    const size_t start = log.rfind(" u", at);
    return std::stoul(log.substr(start + 2, at - start - 2));
  }
  // Seconds from now until the device's event line with text is in, or nullopt after limit.
  std::optional<double> SecondsUntilEvent(size_t device, const std::string& text,
                                          std::chrono::seconds limit) {
    // Lines with the same text may be there from earlier changes, so the wait is for the count to
    // grow, not for the text to be present. The count is looked at every 20 ms, which bounds how
    // fine the measured time can be.
    const size_t before = kernel->EventLines(Name(device), text);
    const auto start = std::chrono::steady_clock::now();
    if (!WaitFor([&] { return kernel->EventLines(Name(device), text) > before; }, limit, 20ms))
      return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

// One World serves all tests here, because settling takes more than five minutes. A test therefore
// has to leave the devices on utility power and the processes running for the next one. Bench
// stops the receiver and so has to stay the last test; SetUp would fail any that ran after it.
class TrapsInAGroupOf64 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World;
    world->Start();
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    // An ASSERT inside World::Start leaves just that function, so some of the three may be unset
    // when a test begins.
    ASSERT_TRUE(world->kernel && world->simulator && world->receiver);
    ASSERT_TRUE(world->receiver->Running()) << GetBytes(world->Folder() / "KORVALtrap.log");
    world->WaitSettled();
  }
  static World* world;
};
World* TrapsInAGroupOf64::world = nullptr;

// A device far from the rotation now, so that its own turn does not come
// within the next seconds.
size_t AwayFromTheRotation(World& w, size_t avoid) {
  // 32 places is half a round: after u40 comes (40 + 32) % 64 = u8, about 32 ticks from its turn.
  // When that is the device to avoid, the next one is taken, so after u31 with 63 avoided it is
  // u0.
  const size_t now = w.RotationDevice().value_or(0);
  size_t device = (now + 32) % kDevices;
  if (device == avoid)
    device = (device + 1) % kDevices;
  return device;
}

TEST_F(TrapsInAGroupOf64, ForgedTrapsAndInformsFromAnUnlistedAddressCostNothing) {
  World& w = *world;
  const std::string events = w.kernel->Events();
  const std::string handOver = GetBytes(w.kernel->Group() / "TrapPoll.Dat");
  // A full second here, since an acknowledgement that came late would otherwise be missed. The
  // plain traps below wait 10 ms each, as a trap has no answer in SNMP.
  EXPECT_TRUE(Exchange("127.0.36.9", w.trapPort, Hex(kInformV2c), 1000ms).empty())
      << "an Inform from an unlisted address got an answer";
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(Exchange("127.0.36.9", w.trapPort, Hex(kTrapV2c), 10ms).empty());
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(GetBytes(w.kernel->Group() / "TrapPoll.Dat"), handOver) << "a poll was asked";
  EXPECT_EQ(w.kernel->Events(), events) << "an event came";
  // One Inform and 20 traps make 21 unlisted datagrams. The receiver writes its state file every
  // ten seconds, hence the limit of 12 s.
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto state = ReadTrapState(w.kernel->DataRoot().string() + "/");
        return state && state->unlisted >= 21;
      },
      12s))
      << GetBytes(w.kernel->DataRoot() / "TrapState.json");
}

TEST_F(TrapsInAGroupOf64, ATrapFromAListedAddressCausesOnePollAndNoEvent) {
  World& w = *world;
  const size_t device = AwayFromTheRotation(w, 63);
  const size_t before = w.Polls(device);
  const std::string events = w.kernel->Events();
  // net-snmp's snmptrap from the device's address, where it is installed.
  if (fs::exists("/usr/bin/snmptrap")) {
    // The OID is given as numbers, so snmptrap needs no MIB files, and the environment keeps it
    // from looking for installed ones.
    Process snmptrap({"/usr/bin/snmptrap", "--clientaddr=" + Address(device), "-v2c", "-c", "public",
                      "127.0.0.1:" + std::to_string(w.trapPort), "", "1.3.6.1.2.1.33.2.0.1"},
                     w.Folder() / "snmptrap.log", {"MIBS=", "MIBDIRS=/nonexistent"});
    ASSERT_TRUE(WaitFor([&] { return !snmptrap.Running(); }, 5s));
    EXPECT_EQ(snmptrap.Stop(), 0) << GetBytes(w.Folder() / "snmptrap.log");
  } else {
    EXPECT_TRUE(Exchange(Address(device), w.trapPort, Hex(kTrapV2c), 10ms).empty());
  }
  std::this_thread::sleep_for(3s);
  // Exactly one more: the device's own turn is about half a round away, so the extra poll is the
  // trap's. The trap says "on battery" while the simulated device has not changed; the poll finds
  // nothing new, and so no event is written. Events come from what a poll reads, not from what a
  // trap claims.
  EXPECT_EQ(w.Polls(device), before + 1) << w.RequestLog().substr(w.RequestLog().size() - 2000);
  EXPECT_EQ(w.kernel->Events(), events);
  // A listed device's Inform is acknowledged.
  EXPECT_FALSE(Exchange(Address(device), w.trapPort, Hex(kInformV2c), 2000ms).empty());
}

TEST_F(TrapsInAGroupOf64, Device63OnBatteryAndBackIsRecordedWithinThreeSecondsOfItsTrap) {
  World& w = *world;
  const std::string onBattery = w.kernel->Text("Sta3");
  const std::string utilityBack = w.kernel->Text("Sta4");
  for (const auto& [change, text] : {std::pair{"utility=fail", onBattery},
                                     std::pair{"utility=ok", utilityBack}}) {
    SCOPED_TRACE(change);
    // Not within 2 s of its last out-of-turn poll (a device is polled so
    // at most every 2 s), nor right before its own turn, so that the time
    // is the trap's.
    std::this_thread::sleep_for(2500ms);
    // From u50 the rotation needs 13 more ticks to reach u63, longer than the 10 s limit below. An
    // event inside the limit thus cannot come from the device's regular turn.
    while (w.RotationDevice().value_or(0) > 50)
      std::this_thread::sleep_for(500ms);
    const size_t polls = w.Polls(63);
    std::optional<double> seconds;
    // The wait runs beside the control command, so the measured time includes the command's own
    // run. seconds may be read only after the join.
    std::thread wait([&] { seconds = w.SecondsUntilEvent(63, text, 10s); });
    ASSERT_EQ(w.Control(63, change), 0);
    wait.join();
    ASSERT_TRUE(seconds) << w.kernel->Events();
    EXPECT_LT(*seconds, 3.0);
    EXPECT_GE(w.Polls(63), polls + 1) << "no out-of-turn poll";
    std::printf("MEASURE: device 63 %s -> event line %.2f s\n", change, *seconds);
  }
}

// CPU seconds (user and system) of the process running program so far.
std::optional<double> CpuSeconds(const fs::path& program) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    // Entries of /proc that are not processes, or whose link may not be read, set error and are
    // passed over. program has to be the full path of the real file.
    if (fs::read_symlink(entry.path() / "exe", error) != program || error)
      continue;
    std::istringstream stat(GetBytes(entry.path() / "stat"));
    std::string field;
    // Fields 14 and 15 (utime, stime) after the name in parentheses.
    std::string text = stat.str();
    // The name in parentheses may itself hold spaces or a ')', so the text is cut after the last
    // one. The first field left is then field 3 of the file, which puts utime (14) at index 11 and
    // stime (15) at index 12.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields;
    while (rest >> field)
      fields.push_back(field);
    if (fields.size() < 13)
      return std::nullopt;
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return std::nullopt;
}

// 64 devices each sending 100 traps a second: the rotation still visits every
// device every 64 ticks, at most 2 extra datagrams go out a tick, both
// processes stay under 5 % of a core, and no event comes.
TEST_F(TrapsInAGroupOf64, Flood) {
  const char* seconds = std::getenv("KORVAL_TRAP_FLOOD_SECONDS");
  if (seconds == nullptr)
    GTEST_SKIP() << "a benchmark: set KORVAL_TRAP_FLOOD_SECONDS=S (bench/traps/latency.sh)";
  World& w = *world;
  // At least 10 s; text that is not a number reads as 0 and gives 10 as well.
  const int duration = std::max(10, std::atoi(seconds));
  std::vector<int> senders;
  for (size_t d = 0; d < kDevices; ++d)
    senders.push_back(UdpSocket(Address(d), 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(w.trapPort);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const std::vector<uint8_t> trap = Hex(kTrapV2c);
  const fs::path kernelProgram = w.kernel->DataRoot().parent_path() / "prog" / "KORVALcore";
  const fs::path trapProgram = w.Folder() / "trapprog" / "KORVALtrap";
  const auto kernelBefore = CpuSeconds(kernelProgram);
  const auto trapBefore = CpuSeconds(trapProgram);
  ASSERT_TRUE(kernelBefore && trapBefore);
  const std::string events = w.kernel->Events();
  // Marks the end of the log before the flood, so that the settling polls are not counted below.
  const size_t logStart = w.RequestLog().size();
  const auto start = std::chrono::steady_clock::now();
  // 100 rounds a second of one trap from every device.
  for (int round = 0; round < duration * 100; ++round) {
    for (const int fd : senders)
      sendto(fd, trap.data(), trap.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Each round has a fixed deadline counted from the start (10 ms, 20 ms, ...), so a late round
    // does not push back the ones after it. 64 traps per round and 100 rounds make 6400 traps a
    // second.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (round + 1)));
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double kernelCpu = (*CpuSeconds(kernelProgram) - *kernelBefore) / wall;
  const double trapCpu = (*CpuSeconds(trapProgram) - *trapBefore) / wall;
  for (const int fd : senders)
    close(fd);

  // Per second of the request log: the polls; per device: the rotation's turns.
  std::map<std::string, int> perSecond;
  std::map<std::string, int> perDevice;
  std::istringstream log(w.RequestLog().substr(logStart));
  for (std::string line; std::getline(log, line);) {
    if (line.find(" poll ") == std::string::npos)
      continue;
    // The first 19 characters of a line are its time down to the second and serve as the key.
    ++perSecond[line.substr(0, 19)];
    const size_t at = line.find(" u");
    ++perDevice[line.substr(at + 1, line.find(' ', at + 1) - at - 1)];
  }
  int most = 0;
  for (const auto& [second, polls] : perSecond)
    most = std::max(most, polls);
  // 3 is the rotation's own poll plus the 2 extra ones allowed.
  EXPECT_LE(most, 3) << "more than 2 extra datagrams in a second";
  EXPECT_EQ(perDevice.size(), kDevices);
  // Whole rounds only: 200 s must give each device at least 3 polls.
  const int turns = duration / 64;
  for (const auto& [device, polls] : perDevice)
    EXPECT_GE(polls, turns) << device;
  EXPECT_LT(kernelCpu, 0.05);
  EXPECT_LT(trapCpu, 0.05);
  EXPECT_EQ(w.kernel->Events(), events) << "an event came from traps alone";
  std::printf("MEASURE: flood of 64 x 100 traps/s for %.0f s: at most %d polls a second, "
              "kernel %.2f %% of a core, receiver %.2f %%\n",
              wall, most, 100 * kernelCpu, 100 * trapCpu);
}

// Takes the nearest measured value and does not interpolate: with 10 values, q = 0.95 gives index
// 9.05, cut to 9, the largest. values must not be empty, as size() - 1 would wrap around. It is a
// copy, so the caller's order stays.
double Quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(q * (values.size() - 1) + 0.5));
  return values[at];
}

TEST_F(TrapsInAGroupOf64, Bench) {
  const char* rounds = std::getenv("KORVAL_TRAP_BENCH");
  if (rounds == nullptr)
    GTEST_SKIP() << "a benchmark: set KORVAL_TRAP_BENCH=N (bench/traps/latency.sh)";
  World& w = *world;
  const int n = std::max(1, std::atoi(rounds));
  const std::string onBattery = w.kernel->Text("Sta3");
  const std::string utilityBack = w.kernel->Text("Sta4");
  const auto measure = [&](int count, std::vector<double>& into) {
    for (int i = 0; i < count; ++i) {
      // Gives 63, 16, 33, 50 and so on. 17 has no common factor with 64, so 64 rounds touch every
      // device once, spread over the rotation.
      const size_t device = static_cast<size_t>(i * 17 + 63) % kDevices;
      for (const auto& [change, text] : {std::pair{"utility=fail", onBattery},
                                         std::pair{"utility=ok", utilityBack}}) {
        std::this_thread::sleep_for(2500ms);  // past the device's 2 s of poll spacing
        std::optional<double> seconds;
        // The limit of 200 s is for the rounds without traps, where a change waits for the
        // device's own turn, up to a whole round of 64 ticks.
        std::thread wait([&] { seconds = w.SecondsUntilEvent(device, text, 200s); });
        ASSERT_EQ(w.Control(device, change), 0);
        wait.join();
        ASSERT_TRUE(seconds);
        into.push_back(*seconds);
      }
    }
  };
  std::vector<double> withTraps;
  measure(n, withTraps);
  // From here the devices' traps reach nobody, and the rotation alone finds the changes.
  w.receiver->Stop();
  std::vector<double> withoutTraps;
  // A quarter of the rounds, at least one, because each change may now take a whole round to be
  // seen. A round gives two values, so n = 20 measures 40 with traps and 10 without.
  measure(std::max(1, n / 4), withoutTraps);
  std::printf("MEASURE: group of 64, change -> event line, with traps: median %.2f s, p95 %.2f s (%zu)\n",
              Quantile(withTraps, 0.5), Quantile(withTraps, 0.95), withTraps.size());
  std::printf("MEASURE: group of 64, change -> event line, without traps: median %.2f s, p95 %.2f s (%zu)\n",
              Quantile(withoutTraps, 0.5), Quantile(withoutTraps, 0.95), withoutTraps.size());
}

}  // namespace
}  // namespace korval::kernel::system_testing
