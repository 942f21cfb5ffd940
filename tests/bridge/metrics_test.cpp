// GET /metrics over real HTTP on loopback: Prometheus's own checker accepts
// the text, and the values are those of the display file.
#include <cstdio>
#include <sstream>

#include "bridge/http.h"
#include "bridge/metrics.h"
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
    Settings("");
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

  const std::string a = "group=\"7001\",address=\"127.0.0.5\",name=\"Server \\\"A\\\" \\\\ room\"";
  const std::string b = "group=\"7001\",address=\"127.0.0.6\",name=\"Lab\xEF\xBF\xBDUPS\"";
  const std::string c = "group=\"7001\",address=\"127.0.0.7\",name=\"Kühlraum\"";
  for (const std::string& line : {
           "korval_ups_link_up{" + a + "} 1",
           "korval_ups_link_up{" + b + "} 0",
           "korval_ups_on_battery{" + a + "} 1",
           "korval_ups_on_battery{" + c + "} 0",
           "korval_ups_input_voltage_volts{" + a + "} 230",
           "korval_ups_output_voltage_volts{" + a + "} 229",
           "korval_ups_output_frequency_hertz{" + a + "} 49",
           "korval_ups_load_percent{" + a + "} 30",
           "korval_ups_battery_charge_percent{" + a + "} 95",
           "korval_ups_battery_runtime_seconds{" + a + "} 1500",
           "korval_ups_battery_temperature_celsius{" + a + "} 27",
           "korval_ups_battery_replacement_timestamp_seconds{" + a + "} 1798761600",
           "korval_ups_device_kind{" + c + "} 3",
           "korval_ups_info{" + a + ",ups=\"7001-127.0.0.5\",kind=\"agent\"} 1",
           "korval_ups_info{" + c + ",ups=\"7001-127.0.0.7\",kind=\"sagent\"} 1",
           std::string("korval_bridge_groups 1"),
           std::string("korval_bridge_connections{listener=\"metrics\"} 1"),
           std::string("korval_bridge_metrics_requests_total 1"),
       }) {
    EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
  }
  // A device without data, and a temperature that is not known, have no values.
  EXPECT_EQ(text.find("korval_ups_input_voltage_volts{" + b), std::string::npos);
  EXPECT_EQ(text.find("korval_ups_battery_temperature_celsius{" + c), std::string::npos);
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
