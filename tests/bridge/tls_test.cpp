// Who may read the HTTP listener (HttpAccess), where its certificate and
// login come from (root's system settings only), and which key files the
// bridge takes.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "bridge/http_access.h"
#include "bridge/settings.h"
#include "bridge/tls.h"
#include "tests/bridge/bridge_fixture.h"

namespace korval::bridge::testing {
namespace {

std::string Basic(const std::string& userColonPassword) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : userColonPassword) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0)
    out += kAlphabet[(bits << (6 - count)) & 63];
  while (out.size() % 4 != 0)
    out += '=';
  return "Basic " + out;
}

HttpRequest Request(const char* peer, bool secure, const std::string& authorization) {
  HttpRequest request;
  request.method = "GET";
  request.path = request.target = "/metrics";
  request.peer = peer;
  request.secure = secure;
  if (!authorization.empty())
    request.headers.emplace_back("authorization", authorization);
  return request;
}

TEST(HttpAccess, TlsForOtherHostsAndTheLoginOnlyOverTlsOrFromLoopback) {
  const std::string hash = HashPassword("Scrape-it-4u");
  ASSERT_EQ(CheckPasswordHash(hash), "") << hash;
  const std::string right = Basic("prometheus:Scrape-it-4u");
  const std::string wrong = Basic("prometheus:scrape-it-4u");
  const std::string otherUser = Basic("grafana:Scrape-it-4u");
  struct Case {
    bool tls;
    bool login;
    const char* peer;
    bool secure;
    std::string authorization;
    int status;  // 0: let through
  };
  const Case cases[] = {
      // Neither set: as before, whoever the allowed networks let in.
      {false, false, "192.0.2.7", false, "", 0},
      // A certificate: other hosts only over TLS; loopback also in the plain.
      {true, false, "192.0.2.7", false, "", 403},
      {true, false, "192.0.2.7", true, "", 0},
      {true, false, "127.0.0.1", false, "", 0},
      {true, false, "::1", false, "", 0},
      // A login: asked for over TLS and from loopback, never taken in the
      // plain from another host, even when right.
      {true, true, "192.0.2.7", true, right, 0},
      {true, true, "192.0.2.7", true, "", 401},
      {true, true, "192.0.2.7", true, wrong, 401},
      {true, true, "192.0.2.8", true, otherUser, 401},
      {true, true, "192.0.2.9", true, "Basic !!!", 401},
      {true, true, "192.0.2.7", false, right, 403},
      {false, true, "192.0.2.7", false, right, 403},
      {false, true, "127.0.0.2", false, right, 0},
      {false, true, "127.0.0.2", false, "", 401},
  };
  for (const Case& c : cases) {
    HttpAccess access;
    access.Configure(c.login ? "prometheus" : "", c.login ? hash : "", c.tls);
    const auto answer = access.CheckNow(Request(c.peer, c.secure, c.authorization));
    EXPECT_EQ(answer ? answer->status : 0, c.status)
        << c.peer << " tls=" << c.tls << " login=" << c.login << " secure=" << c.secure << " "
        << c.authorization;
    if (answer && answer->status == 401) {
      const auto challenge = std::find_if(answer->headers.begin(), answer->headers.end(),
                                          [](const auto& h) { return h.first == "WWW-Authenticate"; });
      ASSERT_NE(challenge, answer->headers.end());
      EXPECT_EQ(challenge->second.rfind("Basic realm=", 0), 0u);
    }
  }
}

// Every password is tried, however many wrong ones came before from the same
// address; one with a NUL or a control character never is (crypt(3) would
// stop at the NUL); a login found right is remembered and not hashed again.
TEST(HttpAccess, EveryPasswordIsTriedButNoneWithAControlCharacterAndHalfALoginLetsNobodyIn) {
  HttpAccess access;
  access.Configure("prometheus", HashPassword("Scrape-it-4u"), true);
  const std::string right = Basic("prometheus:Scrape-it-4u");
  EXPECT_TRUE(access.CheckNow(Request("192.0.2.7", true, Basic("prometheus:guess"))));
  EXPECT_FALSE(access.CheckNow(Request("192.0.2.7", true, right)));
  for (const std::string& forged :
       {std::string("prometheus:Scrape-it-4u\0anything", 33), std::string("prometheus:Scrape-it-4u\n"),
        std::string("prometheus:Scrape\t-it-4u"), std::string("prom\0etheus:Scrape-it-4u", 24),
        std::string("prometheus\r:Scrape-it-4u"), std::string("prometheus:Scrape-it-4u\x7f")}) {
    SCOPED_TRACE(forged);
    const AccessCheck check = access.Check(Request("192.0.2.7", true, Basic(forged)));
    EXPECT_EQ(check.kind, AccessCheck::Kind::Refuse);
    EXPECT_EQ(check.refusal.status, 401);
  }
  EXPECT_FALSE(PasswordMatches(std::string("Scrape-it-4u\0x", 14), access.Hash()));
  EXPECT_TRUE(PasswordMatches("Scrape-it-4u", access.Hash()));
  // Remembered: passes without a hash, from any address.
  EXPECT_EQ(access.Check(Request("192.0.2.99", true, right)).kind, AccessCheck::Kind::Pass);
  const AccessCheck guess = access.Check(Request("192.0.2.99", true, Basic("prometheus:other")));
  EXPECT_EQ(guess.kind, AccessCheck::Kind::Verify);
  EXPECT_EQ(guess.password, "other");
  // The digest is keyed by this process: another's differs for the same login.
  HttpAccess other;
  other.Configure("prometheus", access.Hash(), true);
  EXPECT_NE(other.Check(Request("192.0.2.99", true, Basic("prometheus:other"))).digest,
            guess.digest);

  // A user without a hash, a hash without a user, a hash of a weak or
  // unknown kind: every request is refused, none let through.
  for (const auto& [user, hash] : std::vector<std::pair<std::string, std::string>>{
           {"prometheus", ""}, {"", HashPassword("x")}, {"prometheus", "abJnggxhB/yWI"},
           {"prometheus", "$1$saltsalt$qjXMvbEw8oaL.CzflDugX/"}}) {
    access.Configure(user, hash, true);
    const auto answer = access.CheckNow(Request("127.0.0.1", false, Basic(user + ":x")));
    ASSERT_TRUE(answer) << user << " " << hash;
    EXPECT_EQ(answer->status, 401);
  }
}

using SystemSettingsTest = BridgeTest;

TEST_F(SystemSettingsTest, TheCertificateAndTheLoginComeOnlyFromRootsFile) {
  PutBytes(dataRoot + "KORVALManager.ini",
           "[Bridge]\r\nHttpUser=mallory\r\nHttpPasswordHash=$6$x\r\nCertificate=/tmp/c.pem\r\n");
  BridgeSettings settings = LoadBridgeSettings(dataRoot);
  EXPECT_EQ(settings.httpUser, "");
  EXPECT_EQ(settings.certificateFile, "");
  EXPECT_EQ(settings.problems.size(), 3u);

  PutBytes(SystemSettingsPath(),
           "[Bridge]\nCertificate=/etc/KORVALdesk/bridge.pem\nCertificateKey=/etc/KORVALdesk/"
           "bridge.key\nHttpUser=prometheus\nHttpPasswordHash=" +
               HashPassword("x") + "\n");
  settings = LoadBridgeSettings(dataRoot);
  ApplySystemSettings(settings, LoadSystemSettings(SystemSettingsPath(), getuid()));
  EXPECT_EQ(settings.certificateFile, "/etc/KORVALdesk/bridge.pem");
  EXPECT_EQ(settings.httpUser, "prometheus");
  EXPECT_EQ(settings.httpClosed, "");

  // A file that others could have changed: nothing of it is known, so the
  // HTTP listener does not open in the plain instead.
  chmod(SystemSettingsPath().c_str(), 0666);
  settings = LoadBridgeSettings(dataRoot);
  ApplySystemSettings(settings, LoadSystemSettings(SystemSettingsPath(), getuid()));
  EXPECT_EQ(settings.certificateFile, "");
  EXPECT_NE(settings.httpClosed.find("writable by group or others"), std::string::npos)
      << settings.httpClosed;

  PutBytes(SystemSettingsPath(), "[Bridge]\nCertificate=/etc/KORVALdesk/bridge.pem\n");
  chmod(SystemSettingsPath().c_str(), 0644);
  settings = LoadBridgeSettings(dataRoot);
  ApplySystemSettings(settings, LoadSystemSettings(SystemSettingsPath(), getuid()));
  EXPECT_NE(settings.httpClosed.find("go together"), std::string::npos) << settings.httpClosed;
}

TEST_F(SystemSettingsTest, ACertificateThatCannotBeUsedKeepsTheHttpListenerClosed) {
  Settings("");
  PutBytes(temp.path() + "bridge.pem", "not a certificate");
  PutBytes(temp.path() + "bridge.key", "not a key");
  chmod((temp.path() + "bridge.key").c_str(), 0600);
  PutBytes(SystemSettingsPath(), "[Bridge]\nCertificate=" + temp.path() +
                                     "bridge.pem\nCertificateKey=" + temp.path() + "bridge.key\n");
  Start();  // the NUT listener opens
  EXPECT_EQ(bridge->MetricsPort(), 0);
  EXPECT_NE(bridge->NutPort(), 0);
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports.back().find("the HTTP listener stays closed"), std::string::npos)
      << reports.back();
  // And STARTTLS is not offered.
  EXPECT_EQ(Nut()->Ask("STARTTLS"), "ERR FEATURE-NOT-CONFIGURED\n");
}

TEST(PrivateKeyFile, OnlyItsOwnerMayReadIt) {
  TempFolder temp;
  const std::string key = temp.path() + "bridge.key";
  PutBytes(key, "key");
  struct Case {
    mode_t mode;
    bool taken;
  };
  for (const Case& c : {Case{0600, true}, Case{0400, true}, Case{0640, false}, Case{0604, false},
                        Case{0660, false}}) {
    chmod(key.c_str(), c.mode);
    EXPECT_EQ(CheckPrivateKeyFile(key, getuid()).empty(), c.taken) << std::oct << c.mode;
  }
  chmod(key.c_str(), 0600);
  std::filesystem::create_symlink(key, temp.path() + "link.key");
  EXPECT_NE(CheckPrivateKeyFile(temp.path() + "link.key", getuid()).find("symbolic link"),
            std::string::npos);
  EXPECT_NE(CheckPrivateKeyFile(temp.path() + "missing.key", getuid()).find("cannot be read"),
            std::string::npos);
}

}  // namespace
}  // namespace korval::bridge::testing
