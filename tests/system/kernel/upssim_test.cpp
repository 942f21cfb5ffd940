// KORVALcore against the UPS simulator: an agent, a "vantrox" card and an
// "S Agent" card. A utility failure and its recovery are recorded in
// "LastEvent.Txt" and the monthly log, remote commands reach the devices, and
// a device that falls silent is reported lost and then back. Forged agent
// replies from another port or another address change nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/formats/command_record.h"
#include "tests/system/kernel/system_harness.h"

namespace korval::kernel::system_testing {
namespace {

// Runs a command to its end and returns its exit status. It polls for about 5 s (100 times 50 ms);
// a child still running then is ended by Stop(). The result is -1 when the spawn failed or a
// signal ended the child, so callers that compare with 0 catch both.
int Run(std::vector<std::string> argv, const fs::path& log) {
  Process process(std::move(argv), log);
  for (int i = 0; i < 100 && process.Running(); ++i)
    std::this_thread::sleep_for(50ms);
  return process.Stop().value_or(-1);
}

// The simulator process together with the files it shares with the test, all in one folder. The
// scenario is written before the process starts, since its path goes on the command line. Call
// WaitReady() before Control() or before starting a kernel against it.
class Simulator {
 public:
  Simulator(const fs::path& folder, const std::string& scenario) : folder_(folder) {
    PutBytes(folder / "lab.scn", scenario);
    process_.emplace(
        std::vector<std::string>{KORVAL_UPSSIM, "run", "--scenario", (folder / "lab.scn").string(),
                                 "--log", Requests().string(), "--control", Socket(), "--work",
                                 (folder / "sim").string()},
        folder / "upssim.out");
  }
  // Readiness is read from the captured output, so the wait ends as soon as the line appears and
  // gives up after 30 s.
  bool WaitReady() {
    return WaitFor([&] { return Output().find("upssim: ready") != std::string::npos; }, 30s);
  }
  // Changes one device while the simulator runs, through a second, short-lived process that gets
  // the same control socket path. The device is the name from the scenario, such as "ups1", not
  // the name in the kernel's list.
  int Control(const std::string& device, const std::string& change) {
    return Run({KORVAL_UPSSIM, "ctl", "--control", Socket(), device, change}, folder_ / "ctl.log");
  }
  std::string Output() const { return GetBytes(folder_ / "upssim.out"); }
  std::string RequestLog() const { return GetBytes(Requests()); }

 private:
  fs::path Requests() const { return folder_ / "requests.log"; }
  std::string Socket() const { return (folder_ / "ctl.sock").string(); }

  fs::path folder_;
  std::optional<Process> process_;
};

class KernelAgainstSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Privileged())
      GTEST_SKIP() << "the simulated cards need root for port 161";
  }
  // Declared in the fixture, so it outlives the simulator and kernel objects local to a test body:
  // both processes have ended before the folder object goes.
  TempFolder temp;
};

TEST_F(KernelAgainstSimulator, UtilityFailureRecoveryAndCommands) {
  Simulator sim(temp.path(),
                "device ups1 agent 127.0.1.111\n"
                "device card1 vantrox 127.0.1.112\n"
                "device card2 sagent 127.0.1.113\n");
  ASSERT_TRUE(sim.WaitReady()) << sim.Output();
  KernelProcess kernel(temp.path(), 7111, {"127.0.1.111", "127.0.1.112", "127.0.1.113"},
                       {"agent-ups", "vantrox-card", "sagent-card"});
  kernel.Start();
  const std::vector<std::string> names = {"agent-ups", "vantrox-card", "sagent-card"};

  // Every device identified and visited past its settling countdown.
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto agent = kernel.Record(0);
        const auto vantrox = kernel.Record(1);
        const auto sagent = kernel.Record(2);
        // Record numbers follow the order of the address list: 0 is ups1, 1 is card1, 2 is card2.
        // Only the two cards must reach a PollCount of 6; the agent needs just its kind and a
        // link.
        return agent && agent->DeviceKind == kKindAgent && agent->LinkLost == 0 &&
               vantrox->DeviceKind == kKindVantrox && vantrox->PollCount >= 6 &&
               vantrox->LinkLost == 0 && sagent->DeviceKind == kKindSAgent &&
               sagent->PollCount >= 6 && sagent->LinkLost == 0;
      },
      60s))
      << kernel.Log() << sim.Output();
  // The scenario sets neither voltage nor load, so 230 and 25 rest on what the simulator reports
  // by default.
  EXPECT_EQ(kernel.Record(0)->InputVoltage, 230);
  EXPECT_EQ(kernel.Record(2)->OutputLoad, 25);

  // The expected texts come from the English.txt copied beside the kernel, so rewording an event
  // there does not break the test.
  const std::string onBattery = kernel.Text("Sta3");
  const std::string utilityBack = kernel.Text("Sta4");
  // All three fail before the first wait, so the kernel has to record events of several devices
  // that lie close together.
  for (const char* device : {"ups1", "card1", "card2"}) {
    ASSERT_EQ(sim.Control(device, "utility=fail"), 0);
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The count must equal one: a line already written twice fails the wait just as a missing one
    // does.
    EXPECT_TRUE(WaitFor([&] { return kernel.EventLines(name, onBattery) == 1; }, 20s))
        << kernel.Events();
    EXPECT_TRUE(WaitFor([&] { return kernel.MonthlyLines(name, onBattery) == 1; }, 10s));
  }
  for (const char* device : {"ups1", "card1", "card2"}) {
    ASSERT_EQ(sim.Control(device, "utility=ok"), 0);
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(WaitFor([&] { return kernel.EventLines(name, utilityBack) == 1; }, 20s))
        << kernel.Events();
    EXPECT_TRUE(WaitFor([&] { return kernel.MonthlyLines(name, utilityBack) == 1; }, 10s));
  }

  // Output off through the agent protocol (code 10, argument 2), then the
  // general self test to the S Agent card (code 5).
  const std::string commands = (kernel.Group() / "Cmdbuffer.Dat").string();
  // Byte 0 is the command code and byte 1 the device's place in the list, counted from 0: {0x0A,
  // 0, 2} goes to ups1 with argument 2, and {0x05, 2} below goes to card2.
  ASSERT_TRUE(WriteCommandRecord(commands, {0x0A, 0, 2}, files::Create::IfMissing));
  EXPECT_TRUE(WaitFor(
      [&] {
        return sim.RequestLog().find("ups1 agent") != std::string::npos &&
               sim.RequestLog().find("command QVTS 0c03") != std::string::npos;
      },
      10s))
      << sim.RequestLog();
  // The record's first byte must be back at 0 before the next command is written, or that write
  // could replace one still pending. A failed read yields a record starting with 1 and so counts
  // as not yet done.
  ASSERT_TRUE(
      WaitFor([&] { return ReadCommandRecord(commands).value_or(CommandRecord{1})[0] == 0; }, 5s));
  ASSERT_TRUE(WriteCommandRecord(commands, {0x05, 2}));
  EXPECT_TRUE(WaitFor(
      [&] {
        // In the standard UPS-MIB this sets upsTestId.0 to the identifier of
        // upsTestGeneralSystemsTest.
        return sim.RequestLog().find("card2 snmp") != std::string::npos &&
               sim.RequestLog().find("set 1.3.6.1.2.1.33.1.7.1.0=1.3.6.1.2.1.33.1.7.7.3") !=
                   std::string::npos;
      },
      10s))
      << sim.RequestLog();
}

TEST_F(KernelAgainstSimulator, ASilentAgentIsReportedLostAndThenBack) {
  Simulator sim(temp.path(), "device ups9 agent 127.0.1.119\n");
  ASSERT_TRUE(sim.WaitReady()) << sim.Output();
  KernelProcess kernel(temp.path(), 7119, {"127.0.1.119"}, {"quiet-ups"});
  kernel.Start();
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto r = kernel.Record(0);
        // The link must be up first, so that the silence that follows is a change the kernel can
        // report.
        return r && r->DeviceKind == kKindAgent && r->LinkLost == 0;
      },
      30s))
      << kernel.Log();
  const std::string lost = kernel.Text("Sta20");
  const std::string back = kernel.Text("Sta21");
  // The loss shows 17.28 s after the last reply, long after the six settling
  // visits of a single device.
  ASSERT_EQ(sim.Control("ups9", "silent=1"), 0);
  ASSERT_TRUE(WaitFor([&] { return kernel.EventLines("quiet-ups", lost) == 1; }, 40s))
      << kernel.Events();
  EXPECT_TRUE(WaitFor([&] { return kernel.MonthlyLines("quiet-ups", lost) == 1; }, 10s));
  // Replies resume only after the loss has been recorded; sooner, there might be no loss to come
  // back from.
  ASSERT_EQ(sim.Control("ups9", "silent=0"), 0);
  ASSERT_TRUE(WaitFor([&] { return kernel.EventLines("quiet-ups", back) == 1; }, 30s))
      << kernel.Events();
  EXPECT_TRUE(WaitFor([&] { return kernel.MonthlyLines("quiet-ups", back) == 1; }, 10s));
}

// One agent status datagram "on battery, battery low" from address:port to
// the kernel's group port, as a local attacker would send it.
bool Forge(const std::string& address, uint16_t port, uint16_t groupPort) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    return false;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(groupPort);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // Bytes not named here stay 0. The values set differ from the simulator's own (load 99 against
  // 25, both flags 1 against 0), so an accepted forgery would show in the device record.
  std::array<uint8_t, 30> reply{'Q', 'V', 'T', 'R', 0x01};
  reply[11] = 99;  // load
  reply[18] = 1;   // on battery
  reply[19] = 1;   // battery low
  reply[27] = 'E';
  reply[28] = 'N';
  reply[29] = 'D';
  // Binding picks the sender's address and port that the kernel sees; if it fails, nothing is
  // sent. True means the system took all 30 bytes, not that the kernel has read them, so callers
  // wait for its log.
  const bool sent = bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                    sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to) == static_cast<ssize_t>(reply.size());
  close(fd);
  return sent;
}

// Counts overlapping matches too, because each search resumes one character after the last hit:
// "aa" occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

TEST_F(KernelAgainstSimulator, ForgedRepliesFromAnotherPortOrAddressChangeNothing) {
  Simulator sim(temp.path(), "device ups2 agent 127.0.1.121\n");
  ASSERT_TRUE(sim.WaitReady()) << sim.Output();
  constexpr uint16_t kGroup = 7121;
  KernelProcess kernel(temp.path(), kGroup, {"127.0.1.121"}, {"real-ups"});
  kernel.Start();
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto r = kernel.Record(0);
        // Load 25 is the genuine baseline that the checks after the forgeries compare with.
        return r && r->DeviceKind == kKindAgent && r->LinkLost == 0 && r->PollCount == 0 &&
               r->OutputLoad == 25;
      },
      30s))
      << kernel.Log();

  // The device's own address on another port, and another loopback address
  // on the agent port.
  ASSERT_TRUE(Forge("127.0.1.121", 40121, kGroup));
  ASSERT_TRUE(Forge("127.0.1.122", 2601, kGroup));
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = kernel.Log();
        return log.find("127.0.1.121:40121 dropped") != std::string::npos &&
               log.find("127.0.1.122:2601 dropped") != std::string::npos;
      },
      10s))
      << kernel.Log();
  // Let the kernel evaluate the device a few times over.
  const std::string onBattery = kernel.Text("Sta3");
  // A fixed pause, since the test expects no change and so has nothing to poll for.
  std::this_thread::sleep_for(3s);
  const auto record = kernel.Record(0);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->OnBattery, 0);
  EXPECT_EQ(record->BatteryLow, 0);
  EXPECT_EQ(record->OutputLoad, 25);
  EXPECT_EQ(kernel.EventLines("real-ups", onBattery), 0u) << kernel.Events();

  // Seventy unlisted senders: none joins the list, each is named once.
  for (int i = 1; i <= 70; ++i) {
    ASSERT_TRUE(Forge("127.0.2." + std::to_string(i), 2601, kGroup));
    // The repeat from the same address and port is what puts "named once" to the test.
    ASSERT_TRUE(Forge("127.0.2." + std::to_string(i), 2601, kGroup));
  }
  // The last sender's line is the sign that the kernel has worked through the burst.
  ASSERT_TRUE(WaitFor([&] { return Count(kernel.Log(), "127.0.2.70:2601 dropped") == 1; }, 10s))
      << kernel.Log();
  EXPECT_EQ(GetBytes(kernel.Group() / "IPList.txt"), "127.0.1.121\r\n");
  const std::string log = kernel.Log();
  for (int i = 1; i <= 70; ++i)
    EXPECT_EQ(Count(log, "127.0.2." + std::to_string(i) + ":2601 dropped"), 1u) << i;
  EXPECT_EQ(kernel.Record(0)->OnBattery, 0);
}

}  // namespace
}  // namespace korval::kernel::system_testing
