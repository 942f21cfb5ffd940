// The real KORVALbridge beside a real KORVALcore that polls a simulated agent
// device (upssim), read by the real clients of Debian's nut-client and checked
// by Prometheus's promtool: upsc lists and reads the device, and upsmon as a
// secondary monitor reports on battery, back online, the lost link, and runs
// its shutdown command when the battery runs low.
#include <sched.h>
#include <sys/mount.h>

#include <cstring>
#include <iostream>

#include "tests/bridge/system_fixture.h"

namespace korval::kernel::system_testing {
namespace {

class BridgeWithClients : public BridgeSystemTest {
 protected:
  void SetUp() override {
    if (!fs::exists(kUpsc) || !fs::exists(kUpsmon))
      GTEST_SKIP() << "Debian's nut-client (upsc, upsmon) is not installed";
    BridgeSystemTest::SetUp();
  }
  // Starts the simulated device, its kernel and the bridge, and waits until
  // upsc reads the device on line.
  void StartAll(const std::string& address, uint16_t group, uint16_t nutPort) {
    StartAll(std::vector<std::string>{address}, {"Rack-UPS"}, group, nutPort);
  }
  // Devices ups1, ups2, ... of the simulator at these addresses, in one group.
  void StartAll(const std::vector<std::string>& addresses, const std::vector<std::string>& names,
                uint16_t group, uint16_t nutPort) {
    std::string scenario;
    for (size_t i = 0; i < addresses.size(); ++i)
      scenario += "device ups" + std::to_string(i + 1) + " agent " + addresses[i] + "\n";
    sim.emplace(temp.path(), scenario);
    ASSERT_TRUE(sim->WaitReady()) << sim->Output();
    kernel.emplace(temp.path(), group, addresses, names);
    kernel->Start();
    bridge.emplace(temp.path(), *kernel, group, nutPort, static_cast<uint16_t>(nutPort + 1));
    ASSERT_TRUE(WaitFor(
        [&] { return bridge->Upsc(names[0]).find("ups.status: OL") != std::string::npos; }, 60s))
        << bridge->Upsc(names[0]) << bridge->Log() << kernel->Log();
  }
  // upsmon as a secondary monitor of ups with the bridge's monitor login; its
  // notices are "TYPE UPS" lines in notices, its shutdown command writes shutdownLog.
  void StartUpsmon(const std::string& ups) {
    // upsmon run by root keeps its PID file in /run/nut whatever
    // NUT_ALTPIDPATH says, and refuses to start beside another one: each
    // test gives its upsmon a /run of its own.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    fs::create_directories("/run/nut");
    nut = temp / "nut";
    fs::create_directories(nut);
    notices = nut / "notify.log";
    shutdownLog = nut / "shutdown.log";
    PutBytes(nut / "notify.sh",
             "#!/bin/sh\necho \"$NOTIFYTYPE $UPSNAME\" >> " + notices.string() + "\n");
    fs::permissions(nut / "notify.sh", fs::perms::owner_all);
    // The password as upsmon sends it: unquoted, so it has no blank.
    std::string conf = "MONITOR " + ups +
                       " 1 monitor Watch-it-4u secondary\n"
                       "MINSUPPLIES 1\n"
                       "SHUTDOWNCMD \"/bin/sh -c 'echo shutdown >> " +
                       shutdownLog.string() +
                       "'\"\n"
                       "NOTIFYCMD " +
                       (nut / "notify.sh").string() +
                       "\n"
                       "POLLFREQ 1\nPOLLFREQALERT 1\nDEADTIME 3\nFINALDELAY 0\n"
                       // No primary ever says FSD through the bridge: a
                       // secondary need not wait the default 15 s for one.
                       "HOSTSYNC 5\n"
                       "POWERDOWNFLAG " +
                       (nut / "killpower").string() + "\n";
    for (const char* type : {"ONBATT", "ONLINE", "LOWBATT", "COMMBAD", "COMMOK", "SHUTDOWN"})
      conf += std::string("NOTIFYFLAG ") + type + " SYSLOG+EXEC\n";
    PutBytes(nut / "upsmon.conf", conf);
    fs::permissions(nut / "upsmon.conf", fs::perms::owner_read | fs::perms::owner_write);
    // -F: in the foreground; -p: one process, so that NOTIFYCMD may write here.
    upsmon.emplace(
        std::vector<std::string>{kUpsmon, "-F", "-p"}, nut / "upsmon.out",
        std::vector<std::string>{"NUT_CONFPATH=" + nut.string(), "NUT_STATEPATH=" + nut.string(),
                                 "NUT_ALTPIDPATH=" + nut.string()});
  }
  bool Told(const std::string& type, const std::string& ups) {
    return WaitFor([&] { return GetBytes(notices).find(type + " " + ups) != std::string::npos; },
                   40s);
  }
  std::string UpsmonContext() {
    return "notices:\n" + GetBytes(notices) + "upsmon:\n" + GetBytes(nut / "upsmon.out") +
           "bridge:\n" + bridge->Log();
  }

  TempFolder temp;
  std::optional<Simulator> sim;
  std::optional<KernelProcess> kernel;
  std::optional<BridgeProcess> bridge;
  fs::path nut, notices, shutdownLog;
  std::optional<Process> upsmon;
};

TEST_F(BridgeWithClients, UpscListsAndReadsTheDeviceAndPromtoolAcceptsTheMetrics) {
  StartAll("127.0.3.21", 7321, 34921);
  EXPECT_EQ(WithoutSslNote(Capture({kUpsc, "-l", "127.0.0.1:34921"}, temp / "list.out").second),
            "Rack-UPS\n");
  const std::string variables = bridge->Upsc("Rack-UPS");
  for (const char* line :
       {"battery.charge: 100\n", "battery.runtime: 1800\n", "battery.temperature: 25\n",
        "device.type: ups\n", "driver.name: KORVALcore\n", "input.frequency: 50\n",
        "input.voltage: 230\n", "output.voltage: 230\n", "ups.load: 25\n", "ups.status: OL\n"}) {
    EXPECT_NE(variables.find(line), std::string::npos) << line << variables;
  }
  EXPECT_NE(
      Capture({kUpsc, "Nobody@127.0.0.1:34921"}, temp / "none.out").second.find("Unknown UPS"),
      std::string::npos);

  const std::string metrics = bridge->Metrics();
  ASSERT_FALSE(metrics.empty()) << bridge->Log();
  PutBytes(temp / "metrics.txt", metrics);
  if (fs::exists(kPromtool)) {
    const auto [status, output] = Capture(
        {"/bin/sh", "-c", std::string(kPromtool) + " check metrics < " + (temp / "metrics.txt")},
        temp / "promtool.out");
    EXPECT_EQ(status, 0) << output << metrics;
    EXPECT_EQ(output, "") << metrics;
  } else {
    ADD_FAILURE() << "promtool (Debian package prometheus) is not installed";
  }
  // The values are those of the kernel's display file.
  const auto record = kernel->Record(0);
  ASSERT_TRUE(record);
  const std::string labels = "{group=\"7321\",address=\"127.0.3.21\"} ";
  EXPECT_NE(metrics.find("korval_ups_link_up" + labels + "1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("korval_ups_input_voltage_volts" + labels +
                         std::to_string(record->InputVoltage) + "\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("korval_ups_load_ratio" + labels +
                         std::to_string(record->OutputLoad / 100.0).substr(0, 4)),
            std::string::npos)
      << metrics;
  // The password set by hand is stored protected now.
  const std::string ini = GetBytes(kernel->DataRoot() / "KORVALManager.ini");
  EXPECT_EQ(ini.find("Watch-it-4u"), std::string::npos) << ini;

  // A kernel that stops leaves its display file as it was: its devices have
  // no data from the moment the file is older than a few ticks.
  kernel->process().Stop();
  EXPECT_TRUE(WaitFor(
      [&] { return bridge->Upsc("Rack-UPS").find("Error: Data stale") != std::string::npos; }, 15s))
      << bridge->Upsc("Rack-UPS");
  EXPECT_NE(bridge->Metrics().find("korval_ups_link_up" + labels + "0\n"), std::string::npos);
}

TEST_F(BridgeWithClients, UpsmonAsSecondaryMonitorFollowsTheDeviceAndShutsDown) {
  StartAll("127.0.3.22", 7322, 34923);
  const std::string ups = bridge->Target("Rack-UPS");
  StartUpsmon(ups);
  // upsmon is logged in with the password of its MONITOR line.
  EXPECT_TRUE(WaitFor(
      [&] { return bridge->Ask("GET NUMLOGINS Rack-UPS") == "NUMLOGINS Rack-UPS 1\n"; }, 20s))
      << bridge->Ask("GET NUMLOGINS Rack-UPS") << UpsmonContext();

  ASSERT_EQ(sim->Control("ups1", "utility=fail"), 0);
  EXPECT_TRUE(Told("ONBATT", ups)) << UpsmonContext();
  ASSERT_EQ(sim->Control("ups1", "utility=ok"), 0);
  EXPECT_TRUE(Told("ONLINE", ups)) << UpsmonContext();
  // Data that stop changing are stale after MaxAge (15 s for this group of
  // one), before the kernel reports the link lost.
  ASSERT_EQ(sim->Control("ups1", "silent=1"), 0);
  EXPECT_TRUE(Told("COMMBAD", ups)) << UpsmonContext();
  ASSERT_EQ(sim->Control("ups1", "silent=0"), 0);
  EXPECT_TRUE(Told("COMMOK", ups)) << UpsmonContext();
  EXPECT_FALSE(fs::exists(shutdownLog));
  ASSERT_EQ(sim->Control("ups1", "utility=fail"), 0);
  ASSERT_EQ(sim->Control("ups1", "battery=low"), 0);
  EXPECT_TRUE(Told("LOWBATT", ups)) << UpsmonContext();
  EXPECT_TRUE(WaitFor([&] { return GetBytes(shutdownLog) == "shutdown\n"; }, 30s))
      << UpsmonContext();
}

// A UPS of a group of 8 that goes silent while on battery: its data are
// stale 18 s after their last change, and upsmon, which last knew it on
// battery, shuts the server down well within 35 s (the kernel alone would
// call the link lost only after about two minutes).
TEST_F(BridgeWithClients, UpsmonShutsDownSoonAfterAnOnBatteryUpsGoesSilent) {
  std::vector<std::string> addresses, names;
  for (int i = 0; i < 8; ++i) {
    addresses.push_back("127.0.3." + std::to_string(31 + i));
    names.push_back("Rack-" + std::to_string(i + 1));
  }
  StartAll(addresses, names, 7324, 34927);
  const std::string ups = bridge->Target("Rack-1");
  StartUpsmon(ups);
  ASSERT_TRUE(
      WaitFor([&] { return bridge->Ask("GET NUMLOGINS Rack-1") == "NUMLOGINS Rack-1 1\n"; }, 20s))
      << UpsmonContext();
  ASSERT_EQ(sim->Control("ups1", "utility=fail"), 0);
  ASSERT_TRUE(Told("ONBATT", ups)) << UpsmonContext();
  ASSERT_EQ(sim->Control("ups1", "silent=1"), 0);
  const auto silent = std::chrono::steady_clock::now();

  EXPECT_TRUE(WaitFor([&] { return GetBytes(shutdownLog) == "shutdown\n"; }, 35s))
      << UpsmonContext();
  std::cout << "shut down "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                silent)
                   .count()
            << " s after the UPS went silent\n";
}

// Names in Russian and Chinese, and a name asked for in lower case, through
// the real clients of Debian's nut-client and PyNUT (python3-nut): every
// device is read, no client warns, and replies hold ASCII only.
TEST_F(BridgeWithClients, DebiansClientsReadEveryDeviceWhateverItsName) {
  StartAll({"127.0.3.41", "127.0.3.42", "127.0.3.43"}, {"Server-room", "Серверная", "机房"}, 7325,
           34929);
  const std::string host = "127.0.0.1:34929";
  const auto [listed, listOut] = Capture({kUpsc, "-L", host}, temp / "L.out");
  EXPECT_EQ(listed, 0);
  EXPECT_EQ(WithoutSslNote(listOut),
            "Server-room: Server-room (group 7325, 127.0.3.41)\n"
            "7325-127.0.3.42: Servernaa (group 7325, 127.0.3.42)\n"
            "7325-127.0.3.43: ji fang (group 7325, 127.0.3.43)\n");
  EXPECT_NE(bridge->Upsc("server-room").find("ups.status: OL"), std::string::npos);
  // Nothing can be set or commanded: both lists are empty, without an error.
  const auto [rw, rwOut] = Capture({"/usr/bin/upsrw", "Server-room@" + host}, temp / "rw.out");
  EXPECT_EQ(rw, 0) << rwOut;
  const auto [cmd, cmdOut] =
      Capture({"/usr/bin/upscmd", "-l", "Server-room@" + host}, temp / "cmd.out");
  EXPECT_EQ(cmd, 0) << cmdOut;
  EXPECT_EQ(cmdOut.find("rror"), std::string::npos) << cmdOut;

  if (!fs::exists("/usr/lib/python3/dist-packages/PyNUT.py")) {
    ADD_FAILURE() << "PyNUT (Debian package python3-nut) is not installed";
    return;
  }
  // Debian's python3 (python3-nut belongs to it), not the first one on PATH.
  PutBytes(temp / "pynut.py",
           "import PyNUT\n"
           "nut = PyNUT.PyNUTClient(host='127.0.0.1', port=34929)\n"
           "for ups, desc in sorted(nut.GetUPSList().items()):\n"
           "    vars = nut.GetUPSVars(ups.decode('ascii'))\n"
           "    print(ups.decode('ascii'), desc.decode('ascii'), vars[b'ups.status'].decode())\n");
  const auto waitOnline = [&] {
    return Capture({"/usr/bin/python3", (temp / "pynut.py")}, temp / "pynut.out");
  };
  std::pair<int, std::string> py;
  EXPECT_TRUE(WaitFor(
      [&] {
        py = waitOnline();
        return py.second.find("7325-127.0.3.43 ji fang") != std::string::npos;
      },
      60s))
      << py.second;
  EXPECT_EQ(py.first, 0) << py.second;
  EXPECT_EQ(py.second,
            "7325-127.0.3.42 Servernaa (group 7325, 127.0.3.42) OL\n"
            "7325-127.0.3.43 ji fang (group 7325, 127.0.3.43) OL\n"
            "Server-room Server-room (group 7325, 127.0.3.41) OL\n");
}

// node-nut from npm reads every device, whatever its name.
TEST_F(BridgeWithClients, NodeNutReadsEveryDevice) {
  const auto [found, root] =
      Capture({"/bin/sh", "-c", "npm root -g 2>/dev/null"}, temp / "npm.out");
  const std::string modules = root.substr(0, root.find('\n'));
  if (found != 0 || !fs::exists(fs::path(modules) / "node-nut"))
    GTEST_SKIP() << "node-nut is not installed (setup.sh: npm install -g node-nut)";
  StartAll({"127.0.3.41", "127.0.3.42", "127.0.3.43"}, {"Server-room", "Серверная", "机房"}, 7325,
           34929);
  for (const char* ups : {"7325-127.0.3.42", "7325-127.0.3.43"}) {
    ASSERT_TRUE(
        WaitFor([&] { return bridge->Upsc(ups).find("ups.status: OL") != std::string::npos; }, 60s))
        << ups;
  }
  PutBytes(temp / "nodenut.js",
           "const Nut = require('node-nut');\n"
           "const nut = new Nut(34929, '127.0.0.1');\n"
           "nut.on('error', e => { console.log('error ' + e); process.exit(1); });\n"
           "nut.on('ready', () => nut.GetUPSList((list, err) => {\n"
           "  if (err) { console.log('list ' + err); process.exit(1); }\n"
           "  const names = Object.keys(list).sort();\n"
           "  const next = i => {\n"
           "    if (i === names.length) { nut.close(); return; }\n"
           "    nut.GetUPSVars(names[i], (vars, e) => {\n"
           "      console.log(names[i] + ' ' + list[names[i]] + ' ' + (e ? 'ERR ' + e : "
           "vars['ups.status']));\n"
           "      next(i + 1);\n"
           "    });\n"
           "  };\n"
           "  next(0);\n"
           "}));\n"
           "nut.start();\n");
  const auto [status, output] =
      Capture({"/usr/bin/env", "NODE_PATH=" + modules, "node", (temp / "nodenut.js")},
              temp / "nodenut.out");
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output,
            "7325-127.0.3.42 Servernaa (group 7325, 127.0.3.42) OL\n"
            "7325-127.0.3.43 ji fang (group 7325, 127.0.3.43) OL\n"
            "Server-room Server-room (group 7325, 127.0.3.41) OL\n");
}

// A client that connects from source, keeps little in its receive buffer,
// and sends "LIST UPS" for as long as the bridge takes it in, never reading.
class Greedy {
 public:
  // owner: the local user whose socket it is (the bridge counts each user's
  // connections apart).
  Greedy(const std::string& source, uint16_t port, uid_t owner) {
    const uid_t self = geteuid();
    if (seteuid(owner) == 0) {
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      if (seteuid(self) != 0)
        std::abort();
    }
    const int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Greedy() { close(fd_); }
  bool connected() const { return connected_; }
  // Sends what the bridge takes without blocking; the bytes sent.
  size_t Push() {
    static const std::string lines = [] {
      std::string text;
      for (int i = 0; i < 1000; ++i)
        text += "LIST UPS\n";
      return text;
    }();
    size_t sent = 0;
    for (ssize_t n; (n = send(fd_, lines.data(), lines.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;)
      sent += static_cast<size_t>(n);
    return sent;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// 64 clients (from 64 addresses, as one address gets 32 places) pipeline
// LIST UPS of 64 devices and never read: the bridge stays small, and upsc
// is still answered meanwhile.
TEST_F(BridgeWithClients, SixtyFourClientsThatNeverReadCostItLittle) {
  std::vector<std::string> addresses, names;
  for (int i = 0; i < 64; ++i) {
    addresses.push_back("127.0.4." + std::to_string(i + 1));
    names.push_back("Rack-" + std::to_string(i));
  }
  kernel.emplace(temp.path(), 7323, addresses, names);
  bridge.emplace(temp.path(), *kernel, 7323, 34925, 34926);
  ASSERT_TRUE(WaitFor(
      [&] {
        return Capture({kUpsc, "-l", "127.0.0.1:34925"}, temp / "l.out").second.find("Rack-63") !=
               std::string::npos;
      },
      20s))
      << bridge->Log();
  const size_t idle = bridge->Rss();
  ASSERT_GT(idle, 0u);

  // Of four local users, as one may hold no more than 16.
  std::vector<std::unique_ptr<Greedy>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<Greedy>("127.0.5." + std::to_string(i + 1), 34925,
                                               static_cast<uid_t>(64710 + i / 16)));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  // Until they can send no more: each has had its buffers filled with replies.
  size_t sent = 0;
  size_t peak = idle;
  for (int round = 0; round < 40; ++round) {
    size_t now = 0;
    for (auto& client : clients)
      now += client->Push();
    sent += now;
    peak = std::max(peak, bridge->Rss());
    if (round > 10 && now == 0)
      break;
    std::this_thread::sleep_for(100ms);
  }
  // Each request of 9 bytes asks for about 4 kB: what was taken in asked for far more than 64 MiB.
  EXPECT_GT(sent / 9 * 4000, size_t{1} << 30) << sent;
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(peak, size_t{64} << 20) << "idle " << idle << ", peak " << peak;
#else
  // AddressSanitizer keeps freed blocks in its quarantine (256 MiB) and a
  // shadow of every page, so the resident size says nothing of the bridge's
  // own bound there; the other builds check it.
  std::cout << "RSS bound not checked under AddressSanitizer\n";
#endif
  // Another client is still served. Under a sanitizer on a loaded machine the
  // bridge may take a while to come round to it, so it may try a few times.
  std::pair<int, std::string> listed;
  WaitFor(
      [&] {
        listed = Capture({kUpsc, "-l", "127.0.0.1:34925"}, temp / "l.out");
        return listed.first == 0;
      },
      30s);
  const auto& [status, list] = listed;
  EXPECT_EQ(status, 0);
  EXPECT_NE(list.find("Rack-0\n"), std::string::npos) << list << bridge->Log();
  std::cout << "RSS idle " << idle / 1024 << " kB, with 64 clients that never read " << peak / 1024
            << " kB, " << sent / 1024 << " kB of requests taken in\n";
}

}  // namespace
}  // namespace korval::kernel::system_testing
