// The NUT network protocol over real TCP on loopback: every command and its
// error replies, the monitor login, and the limits that keep bad clients from
// costing the others anything.
#include <algorithm>
#include <optional>
#include <sstream>

#include "common/platform/secret.h"
#include "tests/bridge/bridge_fixture.h"

namespace korval::bridge::testing {
namespace {

class NutProtocol : public BridgeTest {
 protected:
  // Group 7001: a device that answers, one that never answered and one whose link is lost.
  void Devices(const std::string& settings = "") {
    Settings(settings);
    Group(7001, {"127.0.0.5", "127.0.0.6", "127.0.0.7"}, {"Server-UPS", "Lab UPS", "lost"});
    std::array<DeviceRecord, kMaxDevices> records{};
    records[0] = Answering(clock.Now());
    records[2] = Answering(clock.Now());
    records[2].LinkLost = 1;
    Display(7001, records);
    Start();
  }
};

TEST_F(NutProtocol, EveryReadCommandAndItsErrors) {
  Devices();
  auto client = Nut();
  ASSERT_TRUE(client->connected());
  struct Case {
    const char* line;
    const char* reply;
  };
  const Case cases[] = {
      {"NETVER", "1.3\n"},
      {"PROTVER", "1.3\n"},
      {"GET VAR Server-UPS ups.status", "VAR Server-UPS ups.status \"OL\"\n"},
      {"get var Server-UPS battery.charge", "VAR Server-UPS battery.charge \"95\"\n"},
      {"GET VAR \"Server-UPS\" ups.load", "VAR Server-UPS ups.load \"30\"\n"},
      {"GET TYPE Server-UPS ups.load", "TYPE Server-UPS ups.load NUMBER\n"},
      {"GET TYPE Server-UPS ups.status", "TYPE Server-UPS ups.status STRING:64\n"},
      {"GET DESC Server-UPS ups.load", "DESC Server-UPS ups.load \"Description unavailable\"\n"},
      {"GET UPSDESC Server-UPS", "UPSDESC Server-UPS \"Server-UPS (group 7001, 127.0.0.5)\"\n"},
      {"GET UPSDESC 7001-127.0.0.6",
       "UPSDESC 7001-127.0.0.6 \"Lab UPS (group 7001, 127.0.0.6)\"\n"},
      {"GET NUMLOGINS Server-UPS", "NUMLOGINS Server-UPS 0\n"},
      // Names without regard to case, repeated as the client wrote them.
      {"GET VAR server-ups UPS.Status", "VAR server-ups UPS.Status \"OL\"\n"},
      {"GET NUMLOGINS SERVER-UPS", "NUMLOGINS SERVER-UPS 0\n"},
      {"LIST ENUM server-ups UPS.STATUS",
       "BEGIN LIST ENUM server-ups UPS.STATUS\nEND LIST ENUM server-ups UPS.STATUS\n"},
      {"GET TRACKING", "OFF\n"},
      {"GET TRACKING 1bd31ea2-31e1-4a5f-a2b1-4b1b5d3f0c1d", "ERR FEATURE-NOT-CONFIGURED\n"},
      {"VER",
       "KORVALbridge, NUT-compatible upsd 2.8.0 - NUT network protocol 1.3 for KORVALdesk\n"},
      {"LIST CMD Server-UPS", "BEGIN LIST CMD Server-UPS\nEND LIST CMD Server-UPS\n"},
      {"LIST RW Server-UPS", "BEGIN LIST RW Server-UPS\nEND LIST RW Server-UPS\n"},
      {"LIST CLIENT Server-UPS", "BEGIN LIST CLIENT Server-UPS\nEND LIST CLIENT Server-UPS\n"},
      {"LIST ENUM Server-UPS ups.status",
       "BEGIN LIST ENUM Server-UPS ups.status\nEND LIST ENUM Server-UPS ups.status\n"},
      // What the kernels do not know, and devices without data.
      {"GET VAR Server-UPS ups.mfr", "ERR VAR-NOT-SUPPORTED\n"},
      {"GET VAR nobody ups.status", "ERR UNKNOWN-UPS\n"},
      {"LIST VAR nobody", "ERR UNKNOWN-UPS\n"},
      {"GET VAR 7001-127.0.0.6 ups.status", "ERR DATA-STALE\n"},
      {"GET VAR lost ups.status", "ERR DATA-STALE\n"},
      {"LIST VAR lost", "ERR DATA-STALE\n"},
      {"GET CMDDESC Server-UPS beeper.on", "ERR CMD-NOT-SUPPORTED\n"},
      // Nothing that would change a device gets through.
      {"FSD Server-UPS", "ERR ACCESS-DENIED\n"},
      {"SET VAR Server-UPS ups.load 5", "ERR ACCESS-DENIED\n"},
      {"INSTCMD Server-UPS test.battery.start", "ERR ACCESS-DENIED\n"},
      {"PRIMARY Server-UPS", "ERR ACCESS-DENIED\n"},
      {"MASTER Server-UPS", "ERR ACCESS-DENIED\n"},
      {"STARTTLS", "ERR FEATURE-NOT-CONFIGURED\n"},
      // Lines that do not read.
      {"FROBNICATE", "ERR UNKNOWN-COMMAND\n"},
      {"GET VAR Server-UPS", "ERR INVALID-ARGUMENT\n"},
      {"GET VAR Server-UPS ups.load extra", "ERR INVALID-ARGUMENT\n"},
      {"GET WHATEVER Server-UPS", "ERR INVALID-ARGUMENT\n"},
      {"LIST", "ERR INVALID-ARGUMENT\n"},
      {"LIST UPS extra", "ERR INVALID-ARGUMENT\n"},
      {"GET VAR \"Server-UPS ups.load", "ERR INVALID-ARGUMENT\n"},
      {"USERNAME", "ERR INVALID-ARGUMENT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(client->Ask(c.line), c.reply);
  }
  EXPECT_EQ(client->Ask("HELP").rfind("Commands: HELP VER NETVER GET LIST", 0), 0u);
  EXPECT_EQ(client->Ask("LIST UPS", "END LIST UPS\n"),
            "BEGIN LIST UPS\n"
            "UPS Server-UPS \"Server-UPS (group 7001, 127.0.0.5)\"\n"
            "UPS 7001-127.0.0.6 \"Lab UPS (group 7001, 127.0.0.6)\"\n"
            "UPS lost \"lost (group 7001, 127.0.0.7)\"\n"
            "END LIST UPS\n");
  EXPECT_EQ(client->Ask("LIST VAR Server-UPS", "END LIST VAR"),
            "BEGIN LIST VAR Server-UPS\n"
            "VAR Server-UPS battery.charge \"95\"\n"
            "VAR Server-UPS battery.date \"2027-01-01\"\n"
            "VAR Server-UPS battery.runtime \"1500\"\n"
            "VAR Server-UPS battery.temperature \"27\"\n"
            "VAR Server-UPS device.type \"ups\"\n"
            "VAR Server-UPS driver.name \"KORVALcore\"\n"
            "VAR Server-UPS input.frequency \"50\"\n"
            "VAR Server-UPS input.voltage \"230\"\n"
            "VAR Server-UPS output.frequency \"49\"\n"
            "VAR Server-UPS output.voltage \"229\"\n"
            "VAR Server-UPS ups.load \"30\"\n"
            "VAR Server-UPS ups.status \"OL\"\n"
            "END LIST VAR Server-UPS\n");
  // Several lines in one packet, and one line over two packets.
  client->Send("NETVER\nGET NUMLOGINS lost\n");
  EXPECT_EQ(client->ReadUntil([](const std::string& r) { return r.find("lost 0\n") != r.npos; }),
            "1.3\nNUMLOGINS lost 0\n");
  client->Send("GET VAR Ser");
  EXPECT_EQ(client->Ask("ver-UPS ups.load\r"), "VAR Server-UPS ups.load \"30\"\n");
  EXPECT_FALSE(client->closed());
}

TEST_F(NutProtocol, ValuesAreReadAgainAtMostOnceASecond) {
  Devices();
  auto client = Nut();
  EXPECT_EQ(client->Ask("GET VAR Server-UPS ups.status"), "VAR Server-UPS ups.status \"OL\"\n");
  std::array<DeviceRecord, kMaxDevices> records{};
  records[0] = Answering(clock.Now());
  records[0].OnBattery = 1;
  records[0].BatteryLow = 1;
  Display(7001, records);
  clock.Advance(999ms);
  EXPECT_EQ(client->Ask("GET VAR Server-UPS ups.status"), "VAR Server-UPS ups.status \"OL\"\n");
  const uint64_t reads = bridge->Counters().refreshes;
  clock.Advance(1ms);
  EXPECT_EQ(client->Ask("GET VAR Server-UPS ups.status"), "VAR Server-UPS ups.status \"OB LB\"\n");
  EXPECT_EQ(bridge->Counters().refreshes, reads + 1);
}

// 3 devices: MaxAge 15 s. A UPS that goes silent on battery is stale for
// upsmon 15 s after the bridge last saw its record change, long before the
// kernel calls its link lost; "MaxAge" sets another age.
TEST_F(NutProtocol, ADeviceWhoseDataStopChangingIsStaleAfterMaxAge) {
  for (const auto& [settings, age] :
       {std::pair<std::string, int>{"", 15}, std::pair<std::string, int>{"MaxAge=40\r\n", 40}}) {
    SCOPED_TRACE(settings);
    bridge.reset();
    PutBytes(dataRoot + "GroupList.txt", "");
    Devices(settings);
    auto client = Nut();
    std::array<DeviceRecord, kMaxDevices> records{};
    records[0] = Answering(clock.Now());
    records[0].OnBattery = 1;
    Display(7001, records);
    clock.Advance(1s);
    EXPECT_EQ(client->Ask("GET VAR Server-UPS ups.status"), "VAR Server-UPS ups.status \"OB\"\n");
    clock.Advance(std::chrono::seconds(age));
    EXPECT_EQ(client->Ask("GET VAR Server-UPS ups.status"), "VAR Server-UPS ups.status \"OB\"\n");
    clock.Advance(1s);
    EXPECT_EQ(client->Ask("GET VAR Server-UPS ups.status"), "ERR DATA-STALE\n");
    EXPECT_EQ(client->Ask("LIST VAR Server-UPS"), "ERR DATA-STALE\n");
    records[0].LastReply += 1.0 / 86400;
    Display(7001, records);
    clock.Advance(1s);
    EXPECT_EQ(client->Ask("GET VAR Server-UPS ups.status"), "VAR Server-UPS ups.status \"OB\"\n");
  }
}

TEST_F(NutProtocol, TheMonitorLogsInWithTheProtectedPassword) {
  // Set by hand in the plain: the bridge stores it protected at its start.
  Devices("MonitorUser=monitor\r\nMonitorPassword=s3cret \"x\"\r\n");
  const std::string ini = GetBytes(dataRoot + "KORVALManager.ini");
  EXPECT_EQ(ini.find("s3cret"), std::string::npos) << ini;
  EXPECT_NE(ini.find("MonitorPassword=seal2:"), std::string::npos) << ini;
  EXPECT_NE(ini.find("NutListen=127.0.0.1:0"), std::string::npos) << ini;
  EXPECT_TRUE(reports.empty());
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], "monitor password bound to the bridge's monitor use");
  EXPECT_EQ(notes[1], "NUT clients on 127.0.0.1:" + std::to_string(bridge->NutPort()));

  auto wrong = Nut();
  EXPECT_EQ(wrong->Ask("LOGIN Server-UPS"), "ERR USERNAME-REQUIRED\n");
  EXPECT_EQ(wrong->Ask("USERNAME monitor"), "OK\n");
  EXPECT_EQ(wrong->Ask("USERNAME other"), "ERR ALREADY-SET-USERNAME\n");
  EXPECT_EQ(wrong->Ask("LOGIN Server-UPS"), "ERR PASSWORD-REQUIRED\n");
  EXPECT_EQ(wrong->Ask("PASSWORD s3cret"), "OK\n");
  EXPECT_EQ(wrong->Ask("PASSWORD again"), "ERR ALREADY-SET-PASSWORD\n");
  EXPECT_EQ(wrong->Ask("LOGIN Server-UPS"), "ERR ACCESS-DENIED\n");

  auto monitor = Nut();
  EXPECT_EQ(monitor->Ask("USERNAME monitor"), "OK\n");
  EXPECT_EQ(monitor->Ask("PASSWORD \"s3cret \\\"x\\\"\""), "OK\n");
  EXPECT_EQ(monitor->Ask("LOGIN nobody"), "ERR UNKNOWN-UPS\n");
  EXPECT_EQ(monitor->Ask("LOGIN Server-UPS"), "OK\n");
  EXPECT_EQ(monitor->Ask("LOGIN Server-UPS"), "ERR ALREADY-LOGGED-IN\n");
  EXPECT_EQ(wrong->Ask("GET NUMLOGINS Server-UPS"), "NUMLOGINS Server-UPS 1\n");
  EXPECT_EQ(wrong->Ask("LIST CLIENT Server-UPS", "END LIST"),
            "BEGIN LIST CLIENT Server-UPS\nCLIENT Server-UPS 127.0.0.1\n"
            "END LIST CLIENT Server-UPS\n");
  EXPECT_EQ(monitor->Ask("LOGOUT"), "OK Goodbye\n");
  EXPECT_TRUE(monitor->ClosedByPeer());
  EXPECT_EQ(wrong->Ask("GET NUMLOGINS Server-UPS"), "NUMLOGINS Server-UPS 0\n");

  // The next start reads the protected form back, and binds nothing again.
  bridge.reset();
  notes.clear();
  Start();
  EXPECT_EQ(notes.size(), 2u) << notes[0];
  auto again = Nut();
  again->Ask("USERNAME monitor");
  again->Ask("PASSWORD \"s3cret \\\"x\\\"\"");
  EXPECT_EQ(again->Ask("LOGIN Server-UPS"), "OK\n");
}

TEST_F(NutProtocol, WithoutAMonitorLoginNobodyLogsIn) {
  Devices();
  auto client = Nut();
  client->Ask("USERNAME \"\"");
  client->Ask("PASSWORD \"\"");
  EXPECT_EQ(client->Ask("LOGIN Server-UPS"), "ERR ACCESS-DENIED\n");
}

TEST_F(NutProtocol, AStoredPasswordThatDoesNotDecryptLetsNobodyIn) {
  Devices("MonitorUser=monitor\r\nMonitorPassword=enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("nobody can log in"), std::string::npos) << reports[0];
  auto client = Nut();
  client->Ask("USERNAME monitor");
  client->Ask("PASSWORD enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(client->Ask("LOGIN Server-UPS"), "ERR ACCESS-DENIED\n");
}

// The mail password copied into the monitor password's place: sealed for
// another use, it opens for nobody.
TEST_F(NutProtocol, TheMailPasswordInTheMonitorPasswordsPlaceLetsNobodyIn) {
  const std::string mail =
      *ProtectSecret("mail-Pw", key, MailPasswordBinding("smtp.example.org", 587, "ups", "")).value;
  Devices("MonitorUser=monitor\r\nMonitorPassword=" + mail + "\r\n");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(kMonitorBoundElsewhere), std::string::npos) << reports[0];
  auto client = Nut();
  client->Ask("USERNAME monitor");
  client->Ask("PASSWORD mail-Pw");
  EXPECT_EQ(client->Ask("LOGIN Server-UPS"), "ERR ACCESS-DENIED\n");
  EXPECT_NE(GetBytes(dataRoot + "KORVALManager.ini").find(mail), std::string::npos)
      << "left as it is";
}

TEST_F(NutProtocol, AnOverlongLineDropsOnlyThatClient) {
  Devices("MaxLineLength=64\r\n");
  auto good = Nut();
  auto flood = Nut();
  auto noNewline = Nut();
  EXPECT_EQ(good->Ask("NETVER"), "1.3\n");
  EXPECT_EQ(flood->Ask("GET VAR " + std::string(100, 'x') + " ups.status"), "ERR TOO-LONG\n");
  EXPECT_TRUE(flood->ClosedByPeer());
  // A client that never ends its line is dropped once the line passes the limit.
  noNewline->Send(std::string(40, 'y'));
  EXPECT_EQ(good->Ask("NETVER"), "1.3\n");
  EXPECT_FALSE(noNewline->closed());
  noNewline->Send(std::string(40, 'y'));
  EXPECT_EQ(noNewline->ReadUntil([](const std::string& r) { return !r.empty(); }),
            "ERR TOO-LONG\n");
  EXPECT_TRUE(noNewline->ClosedByPeer());
  // A line of exactly the limit is still served.
  EXPECT_EQ(good->Ask("GET VAR Server-UPS ups.load" + std::string(64 - 27, ' ')),
            "VAR Server-UPS ups.load \"30\"\n");
  EXPECT_EQ(bridge->Counters().droppedLine, 2u);
  EXPECT_EQ(bridge->Counters().openNut, 1u);
}

TEST_F(NutProtocol, ASilentClientIsDroppedAfterTheIdleTimeout) {
  Devices("IdleTimeout=30\r\n");
  auto silent = Nut();
  auto busy = Nut();
  silent->Send("GET VAR Ser");  // a line it never ends
  EXPECT_EQ(busy->Ask("NETVER"), "1.3\n");
  clock.Advance(20s);
  EXPECT_EQ(busy->Ask("NETVER"), "1.3\n");
  clock.Advance(10s);
  bridge->Timer1Timer();
  EXPECT_EQ(busy->Ask("NETVER"), "1.3\n");
  EXPECT_FALSE(silent->closed());
  clock.Advance(1s);
  bridge->Timer1Timer();
  EXPECT_TRUE(silent->ClosedByPeer());
  EXPECT_EQ(busy->Ask("NETVER"), "1.3\n");
  EXPECT_EQ(bridge->Counters().droppedIdle, 1u);
}

TEST_F(NutProtocol, TwoHundredClientsAtOnce) {
  // All of them the test's own user: root lets one user have that many.
  PutBytes(SystemSettingsPath(), "[Bridge]\nMaxConnectionsPerUser=256\n");
  Devices("MaxConnectionsPerAddress=256\r\n");
  std::vector<std::unique_ptr<TcpClient>> clients;
  // From several loopback addresses.
  std::vector<std::string> sources;
  for (int i = 0; i < 7; ++i)
    sources.push_back("127.0.1." + std::to_string(i + 1));
  for (int i = 0; i < 200; ++i) {
    clients.push_back(Nut(sources[static_cast<size_t>(i) / 32].c_str()));
    ASSERT_TRUE(clients.back()->connected()) << i;
    clients.back()->Send("GET VAR Server-UPS ups.status\n");
  }
  for (auto& client : clients) {
    EXPECT_EQ(
        client->ReadUntil([](const std::string& r) { return !r.empty() && r.back() == '\n'; }),
        "VAR Server-UPS ups.status \"OL\"\n");
  }
  EXPECT_EQ(bridge->Counters().openNut, 200u);
  EXPECT_EQ(bridge->Counters().nutConnections, 200u);
  EXPECT_EQ(bridge->Counters().droppedLimit, 0u);
  EXPECT_EQ(clients.front()->Ask("NETVER"), "1.3\n");
}

TEST_F(NutProtocol, ClientsOverTheLimitAreTurnedAway) {
  Devices("MaxConnections=3\r\n");
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Nut());
    EXPECT_EQ(clients.back()->Ask("NETVER"), "1.3\n");
  }
  auto fourth = Nut();
  EXPECT_TRUE(fourth->ClosedByPeer());
  EXPECT_EQ(bridge->Counters().droppedLimit, 1u);
  for (auto& client : clients)
    EXPECT_EQ(client->Ask("NETVER"), "1.3\n");
  // A place that comes free is taken by the next client.
  clients.front()->Ask("LOGOUT");
  EXPECT_TRUE(clients.front()->ClosedByPeer());
  auto fifth = Nut();
  EXPECT_EQ(fifth->Ask("NETVER"), "1.3\n");
}

// On loopback the share is the local user's, whatever address he connects
// from; each listener counts its own.
TEST_F(NutProtocol, OneLocalUserHoldsNoMoreThanItsShareOfConnections) {
  Devices("MaxConnectionsPerAddress=2\r\n");
  auto first = Nut();
  auto second = Nut("127.0.0.2");
  EXPECT_EQ(first->Ask("NETVER"), "1.3\n");
  EXPECT_EQ(second->Ask("NETVER"), "1.3\n");
  auto third = Nut("127.0.0.3");
  EXPECT_TRUE(third->ClosedByPeer());
  EXPECT_EQ(bridge->Counters().droppedAddressLimit, 1u);
  TcpClient scrape(bridge->MetricsPort(), [this] { Pump(); });
  scrape.Send("GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_NE(scrape.ReadUntil([](const std::string&) { return false; }).find("200 OK"),
            std::string::npos);
  // A place that is given back can be taken again.
  EXPECT_EQ(first->Ask("LOGOUT"), "OK Goodbye\n");
  EXPECT_TRUE(first->ClosedByPeer());
  auto fourth = Nut();
  EXPECT_EQ(fourth->Ask("NETVER"), "1.3\n");
}

// A client that sends command after command and never reads its replies: the
// bridge stops reading it once 64 KiB of its replies wait, answers everyone
// else meanwhile, and loses nothing when the client reads at last.
TEST_F(NutProtocol, AClientThatNeverReadsIsReadNoFurther) {
  Settings("");
  std::vector<std::string> addresses, names;
  for (int i = 0; i < 64; ++i) {
    addresses.push_back("127.0.2." + std::to_string(i + 1));
    names.push_back("ups-" + std::to_string(i));
  }
  Group(7001, addresses, names);
  Start();
  auto greedy = Nut("127.0.0.1", 4096);
  constexpr int kCommands = 4000;  // about 16 MB of replies, far more than the system takes in
  std::string lines;
  for (int i = 0; i < kCommands; ++i)
    lines += "LIST UPS\n";
  ASSERT_TRUE(greedy->Send(lines));
  for (int i = 0; i < 200; ++i)
    Pump();
  const size_t oneReply = 64 * 64;
  EXPECT_LE(bridge->QueuedBytes(), 64 * 1024 + oneReply);
  EXPECT_GT(bridge->QueuedBytes(), 0u);

  auto other = Nut("127.0.0.2");
  EXPECT_EQ(other->Ask("NETVER"), "1.3\n");

  size_t lists = 0;
  const std::string end = "END LIST UPS\n";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (lists < kCommands && std::chrono::steady_clock::now() < deadline) {
    const std::string text =
        greedy->ReadUntil([&](const std::string& r) { return r.size() > 65536; });
    for (size_t at = text.find(end); at != std::string::npos; at = text.find(end, at + 1))
      ++lists;
  }
  EXPECT_EQ(lists, static_cast<size_t>(kCommands));
  // The last write is done once its completion has run.
  for (int i = 0; i < 100 && bridge->QueuedBytes() != 0; ++i)
    Pump();
  EXPECT_EQ(bridge->QueuedBytes(), 0u);
}

// Wrong passwords from one address: the first three are answered at once,
// every further LOGIN from there (right or wrong) a second after the one
// before it; other addresses are not slowed, and a login that works starts afresh.
TEST_F(NutProtocol, LoginFailuresFromOneAddressAreSlowedAfterTheThird) {
  Devices("MonitorUser=monitor\r\nMonitorPassword=right-one\r\n");
  const auto attempt = [&](const char* source, const char* password) {
    auto client = Nut(source);
    client->Ask("USERNAME monitor");
    client->Ask(std::string("PASSWORD ") + password);
    client->Send("LOGIN Server-UPS\n");
    return client;
  };
  const auto answer = [](TcpClient& client) {
    return client.ReadUntil([](const std::string& r) { return r.find('\n') != std::string::npos; });
  };
  for (int i = 0; i < 3; ++i) {
    auto client = attempt("127.0.0.9", "wrong");
    EXPECT_EQ(answer(*client), "ERR ACCESS-DENIED\n") << i;
  }
  auto fourth = attempt("127.0.0.9", "wrong");
  auto fifth = attempt("127.0.0.9", "right-one");
  EXPECT_EQ(fourth->ReadFor(200ms), "");
  // Held answers keep the rest of the connection waiting too.
  fourth->Send("NETVER\n");
  auto elsewhere = attempt("127.0.0.10", "wrong");
  EXPECT_EQ(answer(*elsewhere), "ERR ACCESS-DENIED\n");

  clock.Advance(999ms);
  bridge->Timer1Timer();
  EXPECT_EQ(fourth->ReadFor(200ms), "");
  clock.Advance(1ms);
  bridge->Timer1Timer();
  EXPECT_EQ(
      fourth->ReadUntil([](const std::string& r) { return r.find("1.3") != std::string::npos; }),
      "ERR ACCESS-DENIED\n1.3\n");
  EXPECT_EQ(fifth->ReadFor(200ms), "");
  clock.Advance(1s);
  bridge->Timer1Timer();
  EXPECT_EQ(answer(*fifth), "OK\n");
  EXPECT_EQ(bridge->Counters().heldLogins, 2u);

  auto afresh = attempt("127.0.0.9", "wrong");
  EXPECT_EQ(answer(*afresh), "ERR ACCESS-DENIED\n");
}

// The exporter's patterns "^UPS\s+(\S+)\s+"([^"]*)"$" and
// "^VAR\s+(\S+)\s+(\S+)\s+"([^"]*)"$" by hand (std::regex draws false
// warnings from g++ 12 at -O3): head, then words of no blank, then a value in
// quotes that holds none; the words and the value, or nullopt.
std::optional<std::vector<std::string>> MatchLine(const std::string& line, const std::string& head,
                                                  size_t words) {
  if (line.rfind(head + " ", 0) != 0)
    return std::nullopt;
  std::vector<std::string> parts;
  size_t at = head.size() + 1;
  for (size_t i = 0; i < words; ++i) {
    const size_t blank = line.find(' ', at);
    if (blank == std::string::npos || blank == at)
      return std::nullopt;
    parts.push_back(line.substr(at, blank - at));
    at = blank + 1;
  }
  const std::string rest = line.substr(at);
  if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"' ||
      rest.find('"', 1) != rest.size() - 1)
    return std::nullopt;
  parts.push_back(rest.substr(1, rest.size() - 2));
  return parts;
}

// The request sequences of NUT clients that are neither in Debian nor in npm,
// and their parsing, as their public sources show them: every device of a
// group with Russian and Chinese names is read without an error, in ASCII.
class ClientReplays : public BridgeTest {
 protected:
  void SetUp() override {
    Settings("");
    Group(7001, {"127.0.0.5", "127.0.0.6", "127.0.0.7"}, {"Серверная", "机房", "Server-room"});
    std::array<DeviceRecord, kMaxDevices> records{};
    for (size_t i = 0; i < 3; ++i)
      records[i] = Answering(clock.Now());
    Display(7001, records);
    // The maker and model that korvalctl or the display program set.
    std::filesystem::create_directories(GroupFolder(7001) + "127.0.0.7");
    PutBytes(GroupFolder(7001) + "127.0.0.7/KORVAL.ini",
             "[Setting]\r\nBatteryDate=46388\r\nMaker=Штиль\r\nModel=ST 3KVA\r\n");
    Start();
    client = Nut();
  }
  // The lines of a reply up to its END line (or its one line).
  std::vector<std::string> Lines(const std::string& command) {
    const bool list = command.rfind("LIST ", 0) == 0;
    const std::string text = client->Ask(command, list ? "END LIST" : "\n");
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      for (char c : line)
        EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << command << ": " << line;
      lines.push_back(line);
    }
    return lines;
  }
  std::vector<std::string> UpsNames() {
    std::vector<std::string> names;
    const auto lines = Lines("LIST UPS");
    EXPECT_EQ(lines.front(), "BEGIN LIST UPS");
    EXPECT_EQ(lines.back(), "END LIST UPS");
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
      const auto match = MatchLine(lines[i], "UPS", 1);
      EXPECT_TRUE(match) << lines[i];
      if (match)
        names.push_back((*match)[0]);
    }
    return names;
  }
  std::unique_ptr<TcpClient> client;
};

// prometheus-nut-exporter: VER must match "upsd (.+) -", then LIST UPS and a
// LIST VAR of each; any ERR or a line of another form fails the whole scrape.
TEST_F(ClientReplays, PrometheusNutExporter) {
  // "upsd (.+) -": from the first "upsd " to the last " -".
  const std::string ver = Lines("VER").front();
  const size_t from = ver.find("upsd ");
  const size_t to = ver.rfind(" -");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos && to > from + 5) << ver;
  EXPECT_EQ(ver.substr(from + 5, to - from - 5), "2.8.0");
  const auto names = UpsNames();
  ASSERT_EQ(names.size(), 3u);
  for (const std::string& ups : names) {
    const auto lines = Lines("LIST VAR " + ups);
    ASSERT_EQ(lines.front(), "BEGIN LIST VAR " + ups);
    for (size_t i = 1; i + 1 < lines.size(); ++i)
      EXPECT_TRUE(MatchLine(lines[i], "VAR", 2)) << lines[i];
  }
  const auto description = Lines("LIST UPS")[1];
  EXPECT_EQ(description, "UPS 7001-127.0.0.5 \"Servernaa (group 7001, 127.0.0.5)\"");
  EXPECT_EQ(Lines("LIST UPS")[2], "UPS 7001-127.0.0.6 \"ji fang (group 7001, 127.0.0.6)\"");
}

// go.nut's NewUPS for each UPS: LIST CLIENT, LIST CMD, GET UPSDESC, GET
// NUMLOGINS, LIST VAR, and GET DESC and GET TYPE of every variable, each
// reply taken apart by the prefixes it repeats.
TEST_F(ClientReplays, GoNut) {
  EXPECT_EQ(Lines("NETVER").front(), "1.3");
  for (const std::string& ups : UpsNames()) {
    EXPECT_EQ(Lines("LIST CLIENT " + ups).size(), 2u);
    EXPECT_EQ(Lines("LIST CMD " + ups).size(), 2u);
    EXPECT_EQ(Lines("GET UPSDESC " + ups).front().rfind("UPSDESC " + ups + " \"", 0), 0u);
    EXPECT_EQ(Lines("GET NUMLOGINS " + ups).front(), "NUMLOGINS " + ups + " 0");
    const auto vars = Lines("LIST VAR " + ups);
    ASSERT_GT(vars.size(), 2u);
    for (size_t i = 1; i + 1 < vars.size(); ++i) {
      const std::string prefix = "VAR " + ups + " ";
      ASSERT_EQ(vars[i].rfind(prefix, 0), 0u) << vars[i];
      const std::string rest = vars[i].substr(prefix.size());
      const std::string name = rest.substr(0, rest.find(" \""));
      EXPECT_EQ(Lines("GET DESC " + ups + " " + name)
                    .front()
                    .rfind("DESC " + ups + " " + name + " \"", 0),
                0u);
      const std::string type = Lines("GET TYPE " + ups + " " + name).front();
      EXPECT_TRUE(type == "TYPE " + ups + " " + name + " NUMBER" ||
                  type == "TYPE " + ups + " " + name + " STRING:64")
          << type;
    }
  }
}

// Home Assistant's client: LIST UPS, then LIST VAR and LIST CMD of the UPS,
// every reply decoded as ASCII (one byte beyond it failed the whole list).
TEST_F(ClientReplays, HomeAssistant) {
  const auto names = UpsNames();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[2], "Server-room");
  // Its users type the name as they remember it.
  const auto vars = Lines("LIST VAR server-room");
  EXPECT_EQ(vars.front(), "BEGIN LIST VAR server-room");
  EXPECT_NE(std::find(vars.begin(), vars.end(), "VAR server-room ups.status \"OL\""), vars.end());
  // Its device page shows the maker and the model; a device without them has none.
  EXPECT_NE(std::find(vars.begin(), vars.end(), "VAR server-room ups.mfr \"Stil'\""), vars.end());
  EXPECT_NE(std::find(vars.begin(), vars.end(), "VAR server-room ups.model \"ST 3KVA\""),
            vars.end());
  EXPECT_EQ(Lines("GET VAR 7001-127.0.0.5 ups.mfr").front(), "ERR VAR-NOT-SUPPORTED");
  EXPECT_EQ(Lines("LIST CMD server-room").size(), 2u);
}

// A site address and loopback together: both listeners answer on each.
TEST_F(NutProtocol, EachListenerTakesSeveralAddresses) {
  PutBytes(dataRoot + "KORVALManager.ini",
           "[Bridge]\r\nNutListen=127.0.0.1:0, 127.0.0.2:0\r\n"
           "MetricsListen=127.0.0.2:0;127.0.0.1:0\r\n");
  Start();
  ASSERT_EQ(bridge->NutPorts().size(), 2u);
  ASSERT_EQ(bridge->MetricsPorts().size(), 2u);
  const char* targets[] = {"127.0.0.1", "127.0.0.2"};
  for (size_t i = 0; i < 2; ++i) {
    TcpClient nut(
        bridge->NutPorts()[i], [this] { Pump(); }, "127.0.0.1", 0, targets[i]);
    EXPECT_EQ(nut.Ask("NETVER"), "1.3\n") << targets[i];
    TcpClient http(
        bridge->MetricsPorts()[i], [this] { Pump(); }, "127.0.0.1", 0, targets[1 - i]);
    http.Send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(http.ReadUntil([](const std::string&) { return false; }).rfind("HTTP/1.1 200", 0),
              0u);
  }
  // One address that cannot be had leaves the others open.
  PutBytes(dataRoot + "KORVALManager.ini",
           "[Bridge]\r\nNutListen=127.0.0.1:" + std::to_string(bridge->NutPorts()[0]) +
               ", 127.0.0.3:0\r\nMetricsListen=127.0.0.1:0\r\n");
  KORVALbridge second(clock, dataRoot, key,
                      [this](std::string_view m) { reports.emplace_back(m); });
  ASSERT_TRUE(second.FormCreate());
  EXPECT_EQ(second.NutPorts().size(), 1u);
  EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const std::string& r) {
    return r.rfind("cannot listen on 127.0.0.1:", 0) == 0;
  }));
}

TEST_F(NutProtocol, OnlyClientsOfTheAllowedNetworksAreServed) {
  Devices("AllowedClients=127.0.0.2/32, 10.0.0.0/8\r\n");
  auto outside = Nut("127.0.0.1");
  EXPECT_TRUE(outside->ClosedByPeer());
  auto inside = Nut("127.0.0.2");
  EXPECT_EQ(inside->Ask("NETVER"), "1.3\n");
  EXPECT_EQ(bridge->Counters().droppedNetwork, 1u);
}

}  // namespace
}  // namespace korval::bridge::testing
