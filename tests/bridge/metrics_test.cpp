// GET /metrics over real HTTP on loopback: Prometheus's own checker accepts
// the text, and the values are those of the display file.
#include <cstdio>
#include <sstream>

#include "bridge/http.h"
#include "bridge/metrics.h"
#include "bridge/nut_session.h"
#include "tests/bridge/bridge_fixture.h"

namespace korval::bridge::testing {
namespace {

// promtool's verdict and its messages; nullopt when promtool is not installed.
std::optional<std::pair<int, std::string>> Promtool(const std::string& file) {
  if (system("command -v promtool >/dev/null 2>&1") != 0)
    return std::nullopt;
  FILE* pipe = popen(("promtool check metrics < '" + file + "' 2>&1").c_str(), "r");
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr)
    output += buffer;
  const int status = pclose(pipe);
  return std::make_pair(WEXITSTATUS(status), output);
}

bool HasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line)
      return true;
  }
  return false;
}

class MetricsEndpoint : public BridgeTest {
 protected:
  void SetUp() override {
    Settings("Site=north-1\r\n");
    // Names that the format must escape, and bytes that are no UTF-8.
    Group(7001, {"127.0.0.5", "127.0.0.6", "127.0.0.7"},
          {"Server \"A\" \\ room", "Lab\xFFUPS", "Kühlraum"});
    std::array<DeviceRecord, kMaxDevices> records{};
    records[0] = Answering(clock.Now());
    records[0].OnBattery = 1;
    records[1] = Answering(clock.Now());
    records[1].LinkLost = 1;
    records[2] = Answering(clock.Now());
    records[2].DeviceKind = kKindSAgent;
    records[2].BatteryTemperature = 0;
    Display(7001, records);
    Start();
  }
};

TEST_F(MetricsEndpoint, PromtoolAcceptsTheTextAndTheValuesAreTheDisplayFiles) {
  const std::string text = Metrics();
  const std::string file = temp.path() + "metrics.txt";
  PutBytes(file, text);
  const auto verdict = Promtool(file);
  if (!verdict)
    GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
  EXPECT_EQ(verdict->first, 0) << verdict->second << text;
  EXPECT_EQ(verdict->second, "") << text;

  // Series by the device's group and address; its names only on korval_ups_info.
  const std::string a = "site=\"north-1\",group=\"7001\",address=\"127.0.0.5\"";
  const std::string b = "site=\"north-1\",group=\"7001\",address=\"127.0.0.6\"";
  const std::string c = "site=\"north-1\",group=\"7001\",address=\"127.0.0.7\"";
  for (const std::string& line : {
           "korval_ups_link_up{" + a + "} 1",
           "korval_ups_link_up{" + b + "} 0",
           "korval_ups_on_battery{" + a + "} 1",
           "korval_ups_on_battery{" + c + "} 0",
           "korval_ups_input_voltage_volts{" + a + "} 230",
           "korval_ups_output_voltage_volts{" + a + "} 229",
           "korval_ups_output_frequency_hertz{" + a + "} 49",
           "korval_ups_load_ratio{" + a + "} 0.3",
           "korval_ups_battery_charge_ratio{" + a + "} 0.95",
           "korval_ups_battery_runtime_seconds{" + a + "} 1500",
           "korval_ups_battery_temperature_celsius{" + a + "} 27",
           "korval_ups_battery_replacement_timestamp_seconds{" + a + "} 1798761600",
           "korval_ups_output_mode{" + a + ",mode=\"other\"} 1",
           "korval_ups_output_mode{" + a + ",mode=\"bypass\"} 0",
           "korval_ups_info{" + a +
               ",name=\"Server \\\"A\\\" \\\\ room\",ups=\"7001-127.0.0.5\",kind=\"agent\"} 1",
           "korval_ups_info{" + b +
               ",name=\"Lab\xEF\xBF\xBDUPS\",ups=\"7001-127.0.0.6\",kind=\"unidentified\"} 1",
           "korval_ups_info{" + c + ",name=\"Kühlraum\",ups=\"7001-127.0.0.7\",kind=\"sagent\"} 1",
           std::string("korval_group_devices{site=\"north-1\",group=\"7001\"} 3"),
           std::string("korval_group_max_age_seconds{site=\"north-1\",group=\"7001\"} 15"),
           std::string("korval_bridge_info{site=\"north-1\",version=\"") + kBridgeVersion + "\"} 1",
           std::string("korval_bridge_groups{site=\"north-1\"} 1"),
           std::string("korval_bridge_connections{site=\"north-1\",listener=\"metrics\"} 1"),
           std::string("korval_bridge_metrics_requests_total{site=\"north-1\"} 1"),
       }) {
    EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
  }
  // Each series has the site; a kernel never seen starting has no start time.
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    if (!l.empty() && l[0] != '#') {
      EXPECT_NE(l.find("{site=\"north-1\""), std::string::npos) << l;
    }
  }
  EXPECT_EQ(text.find("korval_group_kernel_start_timestamp_seconds{"), std::string::npos);
  // A device without data, and a temperature that is not known, have no values.
  EXPECT_EQ(text.find("korval_ups_input_voltage_volts{" + b), std::string::npos);
  EXPECT_EQ(text.find("korval_ups_battery_temperature_celsius{" + c), std::string::npos);
}

TEST(TrapMetrics, TheReceiversCountsPerGroupAndTheUnlistedSenders) {
  DeviceView view;
  EXPECT_EQ(MetricsText(view, {}).find("korval_trap"), std::string::npos) << "no receiver, no series";
  view.traps = TrapState{};
  view.traps->groups = {{7001, 12, 3, 9}, {7002, 0, 0, 0}};
  view.traps->unlisted = 4;
  const std::string text = MetricsText(view, {}, "north-1");
  for (const char* line : {
           "korval_traps_received_total{site=\"north-1\",group=\"7001\"} 12",
           "korval_traps_received_total{site=\"north-1\",group=\"7002\"} 0",
           "korval_traps_dropped_total{site=\"north-1\",group=\"7001\"} 3",
           "korval_traps_dropped_total{site=\"north-1\",group=\"unlisted\"} 4",
           "korval_trap_polls_total{site=\"north-1\",group=\"7001\"} 9",
       }) {
    EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
  }
  testing::TempFolder temp;
  PutBytes(temp.path() + "metrics.txt", text);
  const auto verdict = Promtool(temp.path() + "metrics.txt");
  if (!verdict)
    GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
  EXPECT_EQ(verdict->first, 0) << verdict->second << text;
}

// A kernel that starts anew clears its records. Until it hears a device
// again, that device has no link state (an alert on link_up == 0 stays
// quiet) and NUT clients get its last values; one that is not heard within
// MaxAge of the start is lost.
TEST_F(MetricsEndpoint, ARestartedKernelIsNoOutage) {
  const std::string a = "site=\"north-1\",group=\"7001\",address=\"127.0.0.5\"";
  const std::string c = "site=\"north-1\",group=\"7001\",address=\"127.0.0.7\"";
  ASSERT_TRUE(HasLine(Metrics(), "korval_ups_link_up{" + a + "} 1"));
  EXPECT_EQ(Metrics().find(
                "korval_group_kernel_start_timestamp_seconds{site=\"north-1\",group=\"7001\"}"),
            std::string::npos);
  Display(7001, {});
  clock.Advance(1s);
  std::string text = Metrics();
  EXPECT_EQ(text.find("korval_ups_link_up{" + a), std::string::npos) << text;
  EXPECT_TRUE(HasLine(text, "korval_ups_on_battery{" + a + "} 1")) << text;
  EXPECT_NE(
      text.find("korval_group_kernel_start_timestamp_seconds{site=\"north-1\",group=\"7001\"} "),
      std::string::npos)
      << text;
  auto nut = std::make_unique<TcpClient>(bridge->NutPort(), [this] { Pump(); });
  EXPECT_EQ(nut->Ask("GET VAR 7001-127.0.0.5 ups.status"),
            "VAR 7001-127.0.0.5 ups.status \"OB\"\n");

  std::array<DeviceRecord, kMaxDevices> records{};
  records[2] = Answering(clock.Now());
  Display(7001, records);
  clock.Advance(14s);  // 3 devices: MaxAge 15 s
  text = Metrics();
  EXPECT_TRUE(HasLine(text, "korval_ups_link_up{" + c + "} 1")) << text;
  EXPECT_EQ(text.find("korval_ups_link_up{" + a), std::string::npos) << text;
  clock.Advance(2s);
  text = Metrics();
  EXPECT_TRUE(HasLine(text, "korval_ups_link_up{" + a + "} 0")) << text;
  EXPECT_EQ(text.find("korval_ups_on_battery{" + a), std::string::npos) << text;
  EXPECT_EQ(nut->Ask("GET VAR 7001-127.0.0.5 ups.status"), "ERR DATA-STALE\n");
}

TEST_F(MetricsEndpoint, OtherRequestsGetTheirHttpError) {
  struct Case {
    const char* request;
    const char* statusLine;
  };
  const Case cases[] = {
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET / HTTP/1.1\n\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    TcpClient client(bridge->MetricsPort(), [this] { Pump(); });
    client.Send(c.request);
    const std::string reply = client.ReadUntil([](const std::string&) { return false; });
    EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << reply;
    EXPECT_TRUE(client.closed());
  }
  TcpClient head(bridge->MetricsPort(), [this] { Pump(); });
  head.Send("HEAD /metrics HTTP/1.1\r\n\r\n");
  const std::string reply = head.ReadUntil([](const std::string&) { return false; });
  EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n\r\n");
  EXPECT_NE(reply.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);

  // A request head that never ends is dropped at 8 kB.
  TcpClient flood(bridge->MetricsPort(), [this] { Pump(); });
  flood.Send("GET /metrics HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'x'));
  EXPECT_TRUE(flood.ClosedByPeer());
  EXPECT_EQ(bridge->Counters().droppedLine, 1u);
}

}  // namespace
}  // namespace korval::bridge::testing

namespace korval::bridge::testing {
namespace {

// A name may hold anything a member typed or pasted; neither a label nor a
// NUT reply passes on a control character (C0, DEL, C1), whatever its form.
TEST(ControlCharacters, NeverReachALabelOrAReply) {
  struct Case {
    const char* name;
    const char* label;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", "plain", "\"plain\""},
      {"\x1b[2Jroom", "\xEF\xBF\xBD[2Jroom", "\"?[2Jroom\""},
      {"a\nb\rc\td",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c\xEF\xBF\xBD"
       "d",
       "\"a?b?c?d\""},
      {"del\x7f", "del\xEF\xBF\xBD", "\"del?\""},
      {"csi\xC2\x9B"
       "1m",
       "csi\xEF\xBF\xBD"
       "1m",
       "\"csi?1m\""},                                  // U+009B as UTF-8
      {"nel\xC2\x85", "nel\xEF\xBF\xBD", "\"nel?\""},  // U+0085
      {"raw\x9b"
       "1m",
       "raw\xEF\xBF\xBD"
       "1m",
       "\"raw?1m\""},                                              // a lone C1 byte
      {"nbsp\xC2\xA0ok", "nbsp\xC2\xA0ok", "\"nbsp\xC2\xA0ok\""},  // U+00A0 is no control
      {"q\"\\", "q\\\"\\\\", "\"q\\\"\\\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LabelValue(c.name), c.label);
    EXPECT_EQ(Quote(c.name), c.quoted);
  }
}

// The shipped alert rules: promtool accepts them, and its rule tests fire on
// battery and battery low, and link lost for a device that died across a
// kernel restart but not for the restart itself.
TEST(AlertRules, PromtoolChecksThemAndTheirTestsPass) {
  if (system("command -v promtool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
  TempFolder temp;
  const std::string source = KORVAL_SOURCE_DIR;
  std::filesystem::copy_file(source + "/bridge/korval-alerts.yml",
                             temp.path() + "korval-alerts.yml");
  std::filesystem::copy_file(source + "/tests/bridge/korval-alerts.test.yml",
                             temp.path() + "korval-alerts.test.yml");
  for (const std::string command :
       {"promtool check rules korval-alerts.yml", "promtool test rules korval-alerts.test.yml"}) {
    const std::string line = "cd '" + temp.path() + "' && " + command + " > out.txt 2>&1";
    EXPECT_EQ(system(line.c_str()), 0) << command << "\n" << GetBytes(temp.path() + "out.txt");
  }
}

}  // namespace
}  // namespace korval::bridge::testing
