// [Bridge] of "KORVALManager.ini": listen addresses, client networks, limits.
#include "bridge/settings.h"

#include "common/platform/secret.h"
#include "tests/bridge/bridge_fixture.h"

namespace korval::bridge::testing {
namespace {

// Exercises the parsing of listen addresses and client networks directly on strings, then the
// loading of whole settings from an INI file under the fixture's data root. Refused text shows up
// as an empty optional or as false from the parsers, while the loader keeps a usable value and
// adds an entry to its problem list. The last test also writes a login through the store function
// and reads it back, so storing, loading and revealing must agree on one format.
TEST(ListenAddress, NumericAddressWithOptionalPort) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: refused
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", 3493},
      {" 0.0.0.0:3494 ", "0.0.0.0", 3494},
      {"::1", "::1", 3493},
      {"[::]:80", "::", 80},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"localhost:3493", nullptr, 0},  // no name look-ups
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"[::1", nullptr, 0},
      {"[::1]x", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // 3493 fills in only when the text names no port; an explicit ":0" stays 0.
    const auto parsed = ParseListenAddress(c.text, 3493);
    ASSERT_EQ(parsed.has_value(), c.address != nullptr);
    if (parsed) {
      EXPECT_EQ(parsed->address, c.address);
      EXPECT_EQ(parsed->port, c.port);
    }
  }
}

TEST(ListenAddress, SeveralForOneListener) {
  // Comma and semicolon both separate entries, and the entry without a port gets 3493.
  const auto both = ParseListenAddresses("192.168.1.5, 127.0.0.1:3494;[::1]:3495", 3493);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 3u);
  EXPECT_EQ((*both)[0].address, "192.168.1.5");
  EXPECT_EQ((*both)[0].port, 3493);
  EXPECT_EQ((*both)[1].port, 3494);
  EXPECT_EQ((*both)[2].address, "::1");
  // A list without entries is refused, and one unreadable entry refuses the whole list.
  for (const char* bad : {"", " , ", "127.0.0.1, somewhere", "127.0.0.1:x"})
    EXPECT_FALSE(ParseListenAddresses(bad, 3493)) << bad;
}

TEST(ClientNetworks, PrefixMatchForIPv4AndIPv6) {
  ClientNetworks networks;
  ASSERT_TRUE(networks.Parse("192.168.1.0/24; 10.1.2.3, fd00::/8 127.0.0.0/8"));
  struct Case {
    const char* peer;
    bool allowed;
  };
  const Case cases[] = {
      {"192.168.1.200", true},
      {"192.168.2.1", false},
      {"10.1.2.3", true},
      {"10.1.2.4", false},
      {"127.255.0.1", true},
      {"::ffff:192.168.1.7", true},
      {"fd12::1", true},
      {"fe80::1", false},
      {"::1", false},
      {"", false},
      {"not an address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(networks.Allows(c.peer), c.allowed);
  }
  // A list with one bad entry is refused whole and the old one stays.
  EXPECT_FALSE(networks.Parse("10.0.0.0/8, 300.1.1.1"));
  // An IPv4 prefix has at most 32 bits.
  EXPECT_FALSE(networks.Parse("10.0.0.0/33"));
  EXPECT_TRUE(networks.Allows("192.168.1.1"));
  ClientNetworks everyone;
  ASSERT_TRUE(everyone.Parse("0.0.0.0/0"));
  EXPECT_TRUE(everyone.Allows("8.8.8.8"));
  EXPECT_FALSE(everyone.Allows("::1"));
}

using SettingsFile = BridgeTest;

TEST_F(SettingsFile, DefaultsKeepBothListenersOnLoopback) {
  const BridgeSettings none = LoadBridgeSettings(dataRoot);  // no file
  // A missing file counts as plain defaults, not as a problem.
  EXPECT_TRUE(none.problems.empty());
  ASSERT_EQ(none.nut.size(), 1u);
  EXPECT_EQ(none.nut[0].address, "127.0.0.1");
  EXPECT_EQ(none.nut[0].port, 3493);
  ASSERT_EQ(none.metrics.size(), 1u);
  EXPECT_EQ(none.metrics[0].address, "127.0.0.1");
  EXPECT_EQ(none.metrics[0].port, 9393);
  EXPECT_TRUE(none.allowedClients.Allows("127.0.0.1"));
  EXPECT_TRUE(none.allowedClients.Allows("::1"));
  EXPECT_FALSE(none.allowedClients.Allows("192.168.1.1"));
  EXPECT_TRUE(none.monitorUser.empty());
}

TEST_F(SettingsFile, ValuesThatDoNotReadKeepTheirDefaultAndAreReported) {
  // Section and key names match in any letter case, as "[bridge]" and "nutlisten" show. Four
  // values are refused: MetricsListen, AllowedClients, MaxLineLength and IdleTimeout.
  PutBytes(dataRoot + "KORVALManager.ini",
           "[bridge]\r\nnutlisten=0.0.0.0\r\nMetricsListen=somewhere:1\r\n"
           "AllowedClients=10.0.0.0/8, bad\r\nMaxLineLength=10\r\nMaxConnections=50\r\n"
           "IdleTimeout=-1\r\nMonitorUser= monitor \r\n");
  const BridgeSettings s = LoadBridgeSettings(dataRoot);
  ASSERT_EQ(s.nut.size(), 1u);
  EXPECT_EQ(s.nut[0].address, "0.0.0.0");
  EXPECT_EQ(s.nut[0].port, 3493);
  ASSERT_EQ(s.metrics.size(), 1u);
  EXPECT_EQ(s.metrics[0].address, "127.0.0.1");
  EXPECT_FALSE(s.allowedClients.Allows("10.0.0.1"));
  EXPECT_EQ(s.maxLineLength, 512u);
  EXPECT_EQ(s.maxConnections, 50u);
  EXPECT_EQ(s.idleTimeout, std::chrono::seconds(300));
  EXPECT_EQ(s.monitorUser, "monitor");
  ASSERT_EQ(s.problems.size(), 4u);
  EXPECT_NE(s.problems[0].find("MetricsListen=somewhere:1"), std::string::npos);
}

TEST_F(SettingsFile, TheLoginIsStoredWithThePasswordProtected) {
  PutBytes(dataRoot + "KORVALManager.ini", "[Main]\r\nLanguage=1033\r\n");
  // An empty string means success; other text would be printed by the failed assertion.
  ASSERT_EQ(StoreMonitorLogin(dataRoot, "monitor", "pa ss", key), "");
  const std::string ini = GetBytes(dataRoot + "KORVALManager.ini");
  EXPECT_NE(ini.find("Language=1033"), std::string::npos);
  EXPECT_EQ(ini.find("pa ss"), std::string::npos);
  const BridgeSettings s = LoadBridgeSettings(dataRoot);
  EXPECT_EQ(s.monitorUser, "monitor");
  ASSERT_TRUE(IsProtected(s.monitorPassword));
  // Loading leaves the password protected, so it is revealed here with the same key and binding. A
  // failed reveal becomes "" and fails the comparison.
  EXPECT_EQ(RevealSecret(s.monitorPassword, key, MonitorPasswordBinding()).value.value_or(""),
            "pa ss");
}

}  // namespace
}  // namespace korval::bridge::testing
