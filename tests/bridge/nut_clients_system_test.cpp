// More NUT clients, unchanged, against the real KORVALbridge beside a real
// KORVALcore that polls simulated agent devices (upssim): upslog writes a line
// per device, nut-scanner finds the devices, the monitoring plugin check_ups
// says OK, WARNING and CRITICAL as the device changes, collectd's nut plugin
// writes the values, and NUT's upsstats.cgi shows every device. Each client
// is a real process; one whose Debian package is missing is skipped.
#include <sys/mount.h>

#include <ctime>

#include "tests/bridge/system_fixture.h"

namespace korval::kernel::system_testing {
namespace {

constexpr const char* kUpslog = "/usr/bin/upslog";
constexpr const char* kNutScanner = "/bin/nut-scanner";
constexpr const char* kCheckUps = "/usr/lib/nagios/plugins/check_ups";
constexpr const char* kCollectd = "/usr/sbin/collectd";
constexpr const char* kCollectdNut = "/usr/lib/collectd/nut.so";
constexpr const char* kUpsstats = "/usr/lib/cgi-bin/nut/upsstats.cgi";

// A UPS of the group with a Cyrillic display name: its NUT name is made of
// group and address, its description is transliterated.
constexpr const char* kRussianUps = "7331-127.0.3.52";

class NutClients : public BridgeSystemTest {
 protected:
  // Two devices in one group, "Server-room" and "Серверная", on line through
  // upsc; the first with the maker and model that korvalctl and the display
  // program set.
  void StartAll(uint16_t nutPort) {
    sim.emplace(temp.path(),
                "device ups1 agent 127.0.3.51\n"
                "device ups2 agent 127.0.3.52\n");
    ASSERT_TRUE(sim->WaitReady()) << sim->Output();
    kernel.emplace(temp.path(), 7331, std::vector<std::string>{"127.0.3.51", "127.0.3.52"},
                   std::vector<std::string>{"Server-room", "Серверная"});
    PutBytes(kernel->Group() / "127.0.3.51" / "KORVAL.ini",
             "[Setting]\r\nMaker=Acme\r\nModel=RT 3000\r\n");
    kernel->Start();
    port = nutPort;
    bridge.emplace(temp.path(), *kernel, 7331, nutPort, static_cast<uint16_t>(nutPort + 1));
    for (const char* ups : {"Server-room", kRussianUps}) {
      ASSERT_TRUE(WaitFor(
          [&] { return bridge->Upsc(ups).find("ups.status: OL") != std::string::npos; }, 60s))
          << ups << "\n"
          << bridge->Upsc(ups) << bridge->Log() << kernel->Log();
    }
  }
  // A /run of the test's own: NUT's programs run by root keep their PID
  // files in /run/nut whatever they are told, and refuse to start beside
  // another one of theirs.
  static void OwnRun() {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    fs::create_directories("/run/nut");
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string Target(const std::string& ups) const { return ups + "@" + Host(); }

  TempFolder temp;
  std::optional<Simulator> sim;
  std::optional<KernelProcess> kernel;
  std::optional<BridgeProcess> bridge;
  uint16_t port = 0;
};

// The last whole line of a log file ("" without one).
std::string LastLine(const fs::path& path) {
  std::string text = GetBytes(path);
  const size_t end = text.rfind('\n');
  if (end == std::string::npos)
    return "";
  text.resize(end);
  const size_t start = text.rfind('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

TEST_F(NutClients, UpslogWritesALinePerDevice) {
  if (!fs::exists(kUpslog))
    GTEST_SKIP() << "upslog (Debian package nut-client) is not installed";
  StartAll(34941);
  OwnRun();
  const std::vector<std::pair<std::string, fs::path>> logs = {
      {"Server-room", temp / "server-room.log"}, {kRussianUps, temp / "russian.log"}};
  std::vector<std::unique_ptr<Process>> upslogs;
  for (const auto& [ups, log] : logs) {
    upslogs.push_back(std::make_unique<Process>(
        std::vector<std::string>{kUpslog, "-s", Target(ups), "-l", log.string(), "-i", "1", "-F",
                                 "-p", "upslog-" + ups, "-f",
                                 "%UPSHOST% %VAR ups.status% %VAR input.voltage% %VAR "
                                 "battery.charge%"},
        log.string() + ".out",
        std::vector<std::string>{"NUT_ALTPIDPATH=" + temp.path(), "NUT_STATEPATH=" + temp.path()}));
  }
  for (const auto& [ups, log] : logs) {
    EXPECT_TRUE(WaitFor([&] { return LastLine(log).find(" OL ") != std::string::npos; }, 20s))
        << ups << ":\n"
        << GetBytes(log) << GetBytes(log.string() + ".out");
    EXPECT_EQ(LastLine(log), Target(ups) + " OL 230 100") << GetBytes(log);
  }
  // A device on battery: its line says so, the other's does not.
  ASSERT_EQ(sim->Control("ups2", "utility=fail"), 0);
  EXPECT_TRUE(
      WaitFor([&] { return LastLine(logs[1].second).find(" OB ") != std::string::npos; }, 20s))
      << GetBytes(logs[1].second);
  EXPECT_NE(LastLine(logs[0].second).find(" OL "), std::string::npos);
  for (const auto& [ups, log] : logs)
    EXPECT_EQ(GetBytes(log.string() + ".out").find("arning"), std::string::npos)
        << GetBytes(log.string() + ".out");
}

TEST_F(NutClients, NutScannerFindsEveryDevice) {
  if (!fs::exists(kNutScanner))
    GTEST_SKIP() << "nut-scanner (Debian package nut-server) is not installed";
  StartAll(34943);
  const auto [status, output] = Capture({kNutScanner, "-O", "-s", "127.0.0.1", "-e", "127.0.0.1",
                                         "-p", std::to_string(port), "-q", "-P"},
                                        temp / "scanner.out");
  EXPECT_EQ(status, 0) << output;
  // Every device, each name whole and without a warning (nut-scanner names
  // the host it scanned without the port).
  EXPECT_EQ(WithoutSslNote(output),
            "NUT:driver=\"nutclient\",port=\"Server-room@127.0.0.1\"\n"
            "NUT:driver=\"nutclient\",port=\"7331-127.0.3.52@127.0.0.1\"\n");
}

TEST_F(NutClients, CheckUpsSaysOkThenWarningOnBatteryThenCriticalWhenTheBatteryIsLow) {
  if (!fs::exists(kCheckUps))
    GTEST_SKIP() << "check_ups (Debian package monitoring-plugins-basic) is not installed";
  StartAll(34945);
  const auto check = [&](const std::string& ups) {
    return Capture({kCheckUps, "-H", "127.0.0.1", "-p", std::to_string(port), "-u", ups},
                   temp / "check.out");
  };
  for (const char* ups : {"Server-room", kRussianUps}) {
    const auto [status, output] = check(ups);
    EXPECT_EQ(status, 0) << ups << ": " << output;
    EXPECT_EQ(output.rfind("UPS OK - Status=Online", 0), 0u) << ups << ": " << output;
  }
  ASSERT_EQ(sim->Control("ups1", "utility=fail"), 0);
  std::pair<int, std::string> result;
  EXPECT_TRUE(WaitFor(
      [&] {
        result = check("Server-room");
        return result.first != 0;
      },
      20s));
  EXPECT_EQ(result.first, 1) << result.second;
  EXPECT_EQ(result.second.rfind("UPS WARNING - Status=On Battery", 0), 0u) << result.second;
  ASSERT_EQ(sim->Control("ups1", "battery=low"), 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        result = check("Server-room");
        return result.first == 2;
      },
      20s))
      << result.second;
  EXPECT_NE(result.second.find("Low Battery"), std::string::npos) << result.second;
  EXPECT_EQ(check(kRussianUps).first, 0);
  // An unknown UPS is not OK.
  const auto unknown = check("Nobody");
  EXPECT_NE(unknown.first, 0) << unknown.second;
}

TEST_F(NutClients, CollectdsNutPluginWritesTheValuesOfEveryDevice) {
  if (!fs::exists(kCollectd) || !fs::exists(kCollectdNut))
    GTEST_SKIP() << "collectd with its nut plugin (Debian package collectd-core) is not installed";
  StartAll(34947);
  const fs::path work = temp / "collectd";
  fs::create_directories(work);
  PutBytes(work / "collectd.conf",
           "Hostname \"bridge-test\"\nFQDNLookup false\n"
           "BaseDir \"" +
               work.string() + "\"\nPIDFile \"" + (work / "collectd.pid").string() +
               "\"\nTypesDB \"/usr/share/collectd/types.db\"\nInterval 1\n"
               // One reader thread: libupsclient's first connections set up
               // its SSL layer, and two at once may hang in it for good.
               "ReadThreads 1\n"
               "LoadPlugin nut\nLoadPlugin csv\n"
               "<Plugin nut>\n  UPS \"" +
               Target("Server-room") + "\"\n  UPS \"" + Target(kRussianUps) +
               "\"\n</Plugin>\n"
               "<Plugin csv>\n  DataDir \"" +
               (work / "csv").string() + "\"\n  StoreRates false\n</Plugin>\n");
  Process collectd({kCollectd, "-f", "-C", (work / "collectd.conf").string()},
                   work / "collectd.out");
  // The csv plugin starts a file a day.
  const auto today = [] {
    char day[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(day, sizeof day, "%Y-%m-%d", std::localtime(&now));
    return std::string(day);
  };
  for (const char* ups : {"Server-room", kRussianUps}) {
    // The plugin names the UPS's host, not collectd's own, as the host of its values.
    const fs::path folder = work / "csv" / "127.0.0.1" / (std::string("nut-") + ups);
    for (const auto& [file, value] : std::vector<std::pair<std::string, std::string>>{
             {"voltage-input", "230"}, {"percent-charge", "100"}}) {
      fs::path csv;
      EXPECT_TRUE(WaitFor(
          [&] {
            csv = folder / (file + "-" + today());
            return LastLine(csv).find("," + value + ".") != std::string::npos;
          },
          20s))
          << csv << "\n"
          << GetBytes(csv) << GetBytes(work / "collectd.out");
    }
  }
}

TEST_F(NutClients, UpsstatsCgiShowsEveryDevice) {
  if (!fs::exists(kUpsstats))
    GTEST_SKIP() << "upsstats.cgi (Debian package nut-cgi) is not installed";
  StartAll(34949);
  const fs::path conf = temp / "cgi";
  fs::create_directories(conf);
  PutBytes(conf / "hosts.conf", "MONITOR " + Target("Server-room") + " \"Server room\"\n" +
                                    "MONITOR " + Target(kRussianUps) + " \"Russian room\"\n");
  for (const char* page : {"upsstats.html", "upsstats-single.html"})
    fs::copy_file(fs::path("/etc/nut") / page, conf / page);
  // Debian's upsstats.cgi reads /etc/nut whatever NUT_CONFPATH says: the
  // test's folder takes its place in a mount namespace of the test's own.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  ASSERT_EQ(mount(conf.c_str(), "/etc/nut", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  const auto cgi = [&](const std::string& query) {
    return Capture({"/usr/bin/env", "NUT_CONFPATH=" + conf.string(), "REQUEST_METHOD=GET",
                    "QUERY_STRING=" + query, "GATEWAY_INTERFACE=CGI/1.1", "SERVER_NAME=localhost",
                    "SCRIPT_NAME=/cgi-bin/nut/upsstats.cgi", kUpsstats},
                   temp / "cgi.out");
  };
  // The overview: a row per host of hosts.conf with its model and state.
  const auto [status, page] = cgi("");
  EXPECT_EQ(status, 0) << page;
  EXPECT_EQ(page.rfind("Content-type: text/html", 0), 0u) << page;
  EXPECT_EQ(page.find("Error"), std::string::npos) << page;
  const size_t first = page.find(">Server room</a>");
  const size_t second = page.find(">Russian room</a>");
  ASSERT_NE(first, std::string::npos) << page;
  ASSERT_NE(second, std::string::npos) << page;
  for (const std::string& row : {page.substr(first, second - first), page.substr(second)}) {
    EXPECT_NE(row.find("ONLINE"), std::string::npos) << row;
    EXPECT_NE(row.find("\n230\n"), std::string::npos) << row;
  }
  // ups.model where it is set, and none (the page's "Not supported") where not.
  EXPECT_NE(page.substr(first, second - first).find("\nRT 3000\n"), std::string::npos) << page;
  EXPECT_NE(page.substr(second).find("\nNot supported\n"), std::string::npos) << page;
  // One device in detail.
  const auto [single, one] = cgi("host=" + Target(kRussianUps));
  EXPECT_EQ(single, 0) << one;
  EXPECT_NE(one.find("Russian room"), std::string::npos) << one;
  EXPECT_NE(one.find("<td>ONLINE<br></td>"), std::string::npos) << one;
  EXPECT_NE(one.find("230 V"), std::string::npos) << one;
}

}  // namespace
}  // namespace korval::kernel::system_testing
