// The NUT network protocol over real TCP on loopback: every command and its
// error replies, the monitor login, and the limits that keep bad clients from
// costing the others anything.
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
  EXPECT_EQ(client->Ask("VER").rfind("KORVALbridge", 0), 0u);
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

TEST_F(NutProtocol, TheMonitorLogsInWithTheProtectedPassword) {
  // Set by hand in the plain: the bridge stores it protected at its start.
  Devices("MonitorUser=monitor\r\nMonitorPassword=s3cret \"x\"\r\n");
  const std::string ini = GetBytes(dataRoot + "KORVALManager.ini");
  EXPECT_EQ(ini.find("s3cret"), std::string::npos) << ini;
  EXPECT_NE(ini.find("MonitorPassword=seal1:"), std::string::npos) << ini;
  EXPECT_NE(ini.find("NutListen=127.0.0.1:0"), std::string::npos) << ini;
  EXPECT_TRUE(reports.empty());
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], "the monitor password is now stored protected");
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

  // The next start reads the protected form back.
  bridge.reset();
  Start();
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
  Devices();
  std::vector<std::unique_ptr<TcpClient>> clients;
  // From several hosts, as no one host may hold more than 32 connections.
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

TEST_F(NutProtocol, OneAddressHoldsNoMoreThanItsShareOfConnections) {
  Devices("MaxConnectionsPerAddress=2\r\n");
  auto first = Nut();
  auto second = Nut();
  EXPECT_EQ(first->Ask("NETVER"), "1.3\n");
  EXPECT_EQ(second->Ask("NETVER"), "1.3\n");
  auto third = Nut();
  EXPECT_TRUE(third->ClosedByPeer());
  EXPECT_EQ(bridge->Counters().droppedAddressLimit, 1u);
  // The metrics listener counts against the same share.
  TcpClient scrape(bridge->MetricsPort(), [this] { Pump(); });
  EXPECT_TRUE(scrape.ClosedByPeer());
  auto otherHost = Nut("127.0.0.2");
  EXPECT_EQ(otherHost->Ask("NETVER"), "1.3\n");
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
