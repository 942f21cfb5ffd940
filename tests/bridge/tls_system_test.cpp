// The real KORVALbridge over TLS with a certificate made at test time, read
// by real clients: curl over HTTPS with and without basic authentication,
// upsc and upsmon over STARTTLS (upsmon verifying the certificate against an
// NSS database, as Debian's NUT does), and a real Prometheus scraping two
// sites over TLS with basic authentication, whose alert fires when a device
// goes on battery and stays quiet when a site's kernel restarts.
//
// The certificate, its key and the login sit where the bridge reads them, in
// root's "/etc/KORVALdesk/": each test sees /etc through a layer of its own
// in a mount namespace of its own, so the machine's /etc is never written.
#include <sys/mount.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/bridge/system_fixture.h"

namespace korval::kernel::system_testing {
namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kCertutil = "/usr/bin/certutil";
constexpr const char* kPassword = "Scrape-it-4u";
const fs::path kEtc = "/etc/KORVALdesk";

class BridgeOverTls : public BridgeSystemTest {
 protected:
  void SetUp() override {
    for (const char* tool : {kOpenssl, kCurl, kUpsc})
      if (!fs::exists(tool))
        GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
    BridgeSystemTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_TRUE(OwnEtc()) << "no /etc of the test's own: " << strerror(errno);
    MakeCertificate();
  }
  void TearDown() override {
    if (etcMounted)
      umount2("/etc", MNT_DETACH);
  }

  // /etc as the machine has it, with writes going to a layer in the
  // temporary folder.
  bool OwnEtc() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return false;
    const fs::path layer = temp / "etc-layer";
    fs::create_directories(layer / "upper");
    fs::create_directories(layer / "work");
    const std::string options = "lowerdir=/etc,upperdir=" + (layer / "upper").string() +
                                ",workdir=" + (layer / "work").string();
    etcMounted = mount("overlay", "/etc", "overlay", 0, options.c_str()) == 0;
    if (etcMounted)
      fs::create_directories(kEtc);
    return etcMounted;
  }

  // A test CA, and the bridge's certificate from it for 127.0.0.1 and
  // localhost, with its key readable by root alone.
  void MakeCertificate() {
    const fs::path pki = temp / "pki";
    fs::create_directories(pki);
    PutBytes(pki / "ext.cnf",
             "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script =
        "set -e; cd " + pki.string() + "; " + kOpenssl + " req -x509" + ec +
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=KORVAL test CA'; " + kOpenssl + " req" +
        ec + " -keyout bridge.key -out bridge.csr -subj '/CN=localhost'; " + kOpenssl +
        " x509 -req -in bridge.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile ext.cnf -out bridge.pem";
    const auto [status, output] = Capture({"/bin/sh", "-c", script}, temp / "pki.out");
    ASSERT_EQ(status, 0) << output;
    ca = pki / "ca.pem";
    fs::copy_file(pki / "bridge.pem", kEtc / "bridge.pem");
    fs::copy_file(pki / "bridge.key", kEtc / "bridge.key");
    fs::permissions(kEtc / "bridge.pem", fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::others_read);
    fs::permissions(kEtc / "bridge.key", fs::perms::owner_read | fs::perms::owner_write);
    // The hash as an administrator makes it, with the bridge itself.
    PutBytes(temp / "password", std::string(kPassword) + "\n");
    const auto [made, hash] = Capture(
        {"/bin/sh", "-c",
         std::string(KORVAL_BIN_DIR) + "/KORVALbridge --hash-password < " + (temp / "password")},
        temp / "hash.out");
    ASSERT_EQ(made, 0) << hash;
    ASSERT_EQ(hash.rfind("$y$", 0), 0u) << hash;
    PutBytes(kEtc / "KORVALdesk.conf", "[Bridge]\nCertificate=" + (kEtc / "bridge.pem").string() +
                                           "\nCertificateKey=" + (kEtc / "bridge.key").string() +
                                           "\nHttpUser=prometheus\nHttpPasswordHash=" + hash);
    fs::permissions(kEtc / "KORVALdesk.conf", fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
  }

  // curl's status line ("200", "401", ... or "000" when no answer came) and body.
  std::pair<std::string, std::string> Curl(const std::vector<std::string>& options,
                                           const std::string& url) {
    std::vector<std::string> argv{kCurl,       "-sS", "--max-time",         "5",  "--cacert",
                                  ca.string(), "-o",  (temp / "curl.body"), "-w", "%{http_code}"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    fs::remove(temp / "curl.body");
    const std::string code = Capture(argv, temp / "curl.out").second;
    return {code.substr(code.size() >= 3 ? code.size() - 3 : 0), GetBytes(temp / "curl.body")};
  }
  static std::vector<std::string> Login() {
    return {"-u", std::string("prometheus:") + kPassword};
  }
  // One value of a series of the bridge's /metrics over HTTPS, -1 when missing.
  double Sample(uint16_t port, const std::string& series) {
    const std::string text =
        Curl(Login(), "https://127.0.0.1:" + std::to_string(port) + "/metrics").second;
    const size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
  }

  // One simulated device, its kernel and the bridge, once upsc reads it on line.
  void StartAll(const std::string& address, uint16_t group, uint16_t nutPort, uint16_t httpPort,
                const std::string& settings = "") {
    sim.emplace(temp.path(), "device ups1 agent " + address + "\n");
    ASSERT_TRUE(sim->WaitReady()) << sim->Output();
    kernel.emplace(temp.path(), group, std::vector<std::string>{address},
                   std::vector<std::string>{"Rack-UPS"});
    kernel->Start();
    bridge.emplace(temp.path(), *kernel, group, nutPort, httpPort, settings);
    ASSERT_TRUE(WaitFor(
        [&] { return bridge->Upsc("Rack-UPS").find("ups.status: OL") != std::string::npos; }, 60s))
        << bridge->Upsc("Rack-UPS") << bridge->Log() << kernel->Log();
  }
  // An NSS certificate database in folder that trusts the test's CA, as
  // Debian's NUT clients and Chromium read them.
  void TrustingNssDatabase(const fs::path& folder) {
    fs::create_directories(folder);
    const std::string db = " -d sql:" + folder.string();
    const auto [made, output] =
        Capture({"/bin/sh", "-c",
                 std::string(kCertutil) + " -N" + db + " --empty-password && " + kCertutil + " -A" +
                     db + " -n korval-test-ca -t C,, -i " + ca.string()},
                temp / "certutil.out");
    ASSERT_EQ(made, 0) << output;
  }

  TempFolder temp;
  bool etcMounted = false;
  fs::path ca;
  std::optional<Simulator> sim;
  std::optional<KernelProcess> kernel;
  std::optional<BridgeProcess> bridge;
};

TEST_F(BridgeOverTls, HttpsWithBasicAuthenticationAndNutOverStartTls) {
  StartAll("127.0.3.61", 7361, 34961, 34962, "AllowedClients=127.0.0.1\r\n");
  const std::string https = "https://127.0.0.1:34962";

  // Over TLS: only with the login.
  auto [status, body] = Curl(Login(), https + "/metrics");
  EXPECT_EQ(status, "200") << body << bridge->Log();
  EXPECT_NE(body.find("korval_ups_link_up{group=\"7361\",address=\"127.0.3.61\"} 1\n"),
            std::string::npos)
      << body;
  EXPECT_EQ(Curl({}, https + "/metrics").first, "401");
  EXPECT_EQ(Curl({"-u", "prometheus:scrape-it-4u"}, https + "/metrics").first, "401");
  // The web page, its API and its stream, behind the same login.
  std::tie(status, body) = Curl(Login(), https + "/");
  EXPECT_EQ(status, "200");
  EXPECT_NE(body.find("<!DOCTYPE html>"), std::string::npos) << body.substr(0, 200);
  EXPECT_EQ(Curl({}, https + "/api/v1/status").first, "401");
  std::tie(status, body) = Curl(Login(), https + "/api/v1/status");
  ASSERT_EQ(status, "200");
  EXPECT_EQ(nlohmann::json::parse(body)["groups"][0]["devices"][0]["name"], "Rack-UPS") << body;
  std::tie(status, body) = Curl({"-N", "--max-time", "2"}, https + "/api/v1/stream");
  EXPECT_EQ(status, "401");
  Capture(
      {kCurl, "-sS", "-N", "--max-time", "2", "--cacert", ca.string(), "-u",
       std::string("prometheus:") + kPassword, "-o", (temp / "stream"), https + "/api/v1/stream"},
      temp / "stream.out");
  EXPECT_NE(GetBytes(temp / "stream").find("event: status"), std::string::npos)
      << GetBytes(temp / "stream");
  // In the plain from loopback, the same port and the same login.
  EXPECT_EQ(Curl(Login(), "http://127.0.0.1:34962/metrics").first, "200");
  EXPECT_EQ(Curl({}, "http://127.0.0.1:34962/metrics").first, "401");
  // A client outside the allowed networks gets no TLS handshake at all.
  EXPECT_EQ(Curl({"--interface", "127.0.0.2", "-u", std::string("prometheus:") + kPassword},
                 https + "/metrics")
                .first,
            "000");

  // STARTTLS: what a client sends after it in the plain is thrown away, not
  // answered as if it had come over TLS; the certificate verifies.
  PutBytes(temp / "starttls.py",
           "import socket, ssl, sys\n"
           "s = socket.create_connection(('127.0.0.1', 34961), timeout=5)\n"
           "s.sendall(b'STARTTLS\\nVER\\n')\n"
           "line = b''\n"
           "while not line.endswith(b'\\n'):\n"
           "    line += s.recv(1)\n"
           "print(line.decode().strip())\n"
           "t = ssl.create_default_context(cafile=sys.argv[1]).wrap_socket(s, "
           "server_hostname='127.0.0.1')\n"
           "f = t.makefile('rwb')\n"
           "for command in (b'STARTTLS', b'LIST UPS'):\n"
           "    f.write(command + b'\\n'); f.flush()\n"
           "    print(f.readline().decode().strip())\n");
  const auto [python, lines] =
      Capture({"/usr/bin/python3", (temp / "starttls.py"), ca.string()}, temp / "starttls.out");
  EXPECT_EQ(python, 0) << lines;
  EXPECT_EQ(lines, "OK STARTTLS\nERR ALREADY-SSL-MODE\nBEGIN LIST UPS\n") << bridge->Log();

  // upsc goes over to TLS by itself once the bridge offers it.
  const std::string handshakes = "korval_bridge_tls_handshakes_total{result=\"ok\"}";
  const double before = Sample(34962, handshakes);
  const std::string listed = Capture({kUpsc, "-l", "127.0.0.1:34961"}, temp / "l.out").second;
  EXPECT_NE(listed.find("Connected to NUT server 127.0.0.1 in SSL\n"), std::string::npos) << listed;
  EXPECT_TRUE(listed.ends_with("\nRack-UPS\n")) << listed;
  EXPECT_EQ(Sample(34962, handshakes), before + 2);  // upsc's, and this scrape's
  EXPECT_EQ(Sample(34962, "korval_bridge_tls_handshakes_total{result=\"failed\"}"), 0);
}

// upsmon as Debian's NUT runs it with FORCESSL and CERTVERIFY: it logs in
// only over TLS, to a server whose certificate its NSS database trusts.
TEST_F(BridgeOverTls, UpsmonLogsInOnlyOverVerifiedTls) {
  if (!fs::exists(kCertutil) || !fs::exists(kUpsmon))
    GTEST_SKIP() << "certutil (libnss3-tools) or upsmon (nut-client) is not installed";
  StartAll("127.0.3.63", 7363, 34963, 34964);
  const fs::path nut = temp / "nut";
  const fs::path db = nut / "certs";
  TrustingNssDatabase(db);
  // upsmon run by root keeps its PID file in /run/nut: a /run of its own.
  ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
  fs::create_directories("/run/nut");
  PutBytes(nut / "upsmon.conf",
           "MONITOR " + bridge->Target("Rack-UPS") +
               " 1 monitor Watch-it-4u secondary\n"
               "MINSUPPLIES 1\nSHUTDOWNCMD \"/bin/true\"\nPOLLFREQ 1\nPOLLFREQALERT 1\n"
               "CERTPATH " +
               db.string() + "\nCERTVERIFY 1\nFORCESSL 1\n");
  fs::permissions(nut / "upsmon.conf", fs::perms::owner_read | fs::perms::owner_write);
  Process upsmon({kUpsmon, "-F", "-p"}, nut / "upsmon.out",
                 {"NUT_CONFPATH=" + nut.string(), "NUT_STATEPATH=" + nut.string(),
                  "NUT_ALTPIDPATH=" + nut.string()});
  EXPECT_TRUE(WaitFor(
      [&] { return bridge->Ask("GET NUMLOGINS Rack-UPS") == "NUMLOGINS Rack-UPS 1\n"; }, 20s))
      << GetBytes(nut / "upsmon.out") << bridge->Log();
  EXPECT_GE(Sample(34964, "korval_bridge_tls_handshakes_total{result=\"ok\"}"), 2);
  upsmon.Stop();
}

// The web page in headless Chromium over HTTPS with the login: the browser
// trusts the test's CA through an NSS database in a HOME of its own.
TEST_F(BridgeOverTls, ThePageWorksInABrowserOverHttpsWithTheLogin) {
  for (const char* program : {"/usr/bin/chromium", "/usr/bin/chromedriver", kCertutil}) {
    if (!fs::exists(program))
      GTEST_SKIP() << program << " is missing (chromium, chromium-driver, libnss3-tools)";
  }
  StartAll("127.0.3.65", 7365, 34965, 34966);
  const fs::path home = temp / "home";
  TrustingNssDatabase(home / ".pki" / "nssdb");
  // "prometheus:Scrape-it-4u" in base64.
  const std::string authorization = "Basic cHJvbWV0aGV1czpTY3JhcGUtaXQtNHU=";
  ASSERT_EQ(Curl({"-H", "Authorization: " + authorization}, "https://127.0.0.1:34966/").first, "200");
  Process browser({"/usr/bin/python3", KORVAL_SOURCE_DIR "/tests/bridge/web_browser_tls.py",
                   "https://127.0.0.1:34966/", authorization, "row-7365-127.0.3.65",
                   KORVAL_SCREENSHOT_DIR "/web-tls.png"},
                  temp / "browser.log", {"HOME=" + home.string()});
  for (int i = 0; i < 1200 && browser.Running(); ++i)
    std::this_thread::sleep_for(100ms);
  const int status = browser.Stop().value_or(-1);
  const std::string output = GetBytes(temp / "browser.log");
  if (status == 77)
    GTEST_SKIP() << "the browser cannot run here: " << output;
  EXPECT_EQ(status, 0) << output << "\nbridge:\n" << bridge->Log();
}

// Prometheus's HTTP API: the "data" of a GET, or null when it did not answer.
nlohmann::json PrometheusApi(const std::string& path, const fs::path& folder) {
  const std::string body =
      Capture({kCurl, "-sS", "--max-time", "5", "http://127.0.0.1:34990" + path}, folder / "api.out")
          .second;
  const auto json = nlohmann::json::parse(body, nullptr, false);
  return json.is_object() && json.value("status", "") == "success" ? json["data"]
                                                                   : nlohmann::json();
}

TEST_F(BridgeOverTls, PrometheusScrapesTwoSitesAndAlertsOnBatteryNotOnAKernelRestart) {
  if (!fs::exists(kPrometheus))
    GTEST_SKIP() << "prometheus is not installed (scripts/setup.sh installs it)";
  sim.emplace(temp.path(), "device ups1 agent 127.0.3.71\ndevice ups2 agent 127.0.3.72\n");
  ASSERT_TRUE(sim->WaitReady()) << sim->Output();
  // Two sites, each its own data root, kernel and bridge.
  struct Site {
    std::string name;
    uint16_t group, nut, http;
    std::string address;
    fs::path folder;
    std::optional<KernelProcess> kernel;
    std::optional<BridgeProcess> bridge;
  };
  Site sites[2] = {{"north", 7371, 34971, 34972, "127.0.3.71", temp / "north", {}, {}},
                   {"south", 7372, 34973, 34974, "127.0.3.72", temp / "south", {}, {}}};
  for (Site& site : sites) {
    fs::create_directories(site.folder);
    site.kernel.emplace(site.folder, site.group, std::vector<std::string>{site.address},
                        std::vector<std::string>{"UPS-" + site.name});
    site.kernel->Start();
    site.bridge.emplace(site.folder, *site.kernel, site.group, site.nut, site.http,
                        "Site=" + site.name + "\r\n");
  }
  for (Site& site : sites) {
    ASSERT_TRUE(WaitFor(
        [&] {
          return site.bridge->Upsc("UPS-" + site.name).find("ups.status: OL") != std::string::npos;
        },
        60s))
        << site.bridge->Log() << site.kernel->Log();
  }

  const fs::path prom = temp / "prometheus";
  fs::create_directories(prom);
  PutBytes(prom / "password", kPassword);
  PutBytes(prom / "prometheus.yml",
           "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
           "rule_files: ['" KORVAL_SOURCE_DIR
           "/bridge/korval-alerts.yml']\n"
           "scrape_configs:\n"
           "  - job_name: korval\n"
           "    scheme: https\n"
           "    tls_config: {ca_file: '" +
               ca.string() +
               "'}\n"
               "    basic_auth: {username: prometheus, password_file: '" +
               (prom / "password").string() +
               "'}\n"
               "    static_configs: [{targets: ['127.0.0.1:34972', '127.0.0.1:34974']}]\n");
  Process prometheus({kPrometheus, "--config.file=" + (prom / "prometheus.yml").string(),
                      "--storage.tsdb.path=" + (prom / "data").string(),
                      "--web.listen-address=127.0.0.1:34990", "--log.level=warn"},
                     prom / "prometheus.log");
  auto context = [&] {
    return GetBytes(prom / "prometheus.log") + "\n" +
           PrometheusApi("/api/v1/targets", temp.path()).dump() + "\n" + sites[0].bridge->Log();
  };
  // Both sites scraped over TLS with the login, each series with its site.
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto data =
            PrometheusApi("/api/v1/query?query=korval_ups_link_up%3D%3D1", temp.path());
        std::set<std::string> seen;
        if (data.is_object())
          for (const auto& r : data["result"])
            seen.insert(r["metric"].value("site", ""));
        return seen == std::set<std::string>{"north", "south"};
      },
      60s))
      << context();

  // North's kernel restarts: no alert, pending or firing, while it comes back.
  auto alerts = [&] {
    const auto data = PrometheusApi("/api/v1/alerts", temp.path());
    return data.is_object() ? data["alerts"] : nlohmann::json::array();
  };
  sites[0].kernel->process().Stop();
  sites[0].kernel->Start();
  const auto restarted = std::chrono::steady_clock::now();
  bool back = false;
  while (std::chrono::steady_clock::now() - restarted < 25s) {
    const auto now = alerts();
    EXPECT_TRUE(now.empty()) << now.dump();
    if (!now.empty())
      break;
    back = back ||
           Sample(34972, "korval_ups_link_up{site=\"north\",group=\"7371\",address=\"127.0.3.71\"}") == 1;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(back) << sites[0].kernel->Log();

  // North's UPS goes on battery: the alert fires with its site and name.
  ASSERT_EQ(sim->Control("ups1", "utility=fail"), 0);
  nlohmann::json fired;
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& a : alerts())
          if (a["labels"].value("alertname", "") == "KorvalUpsOnBattery" &&
              a.value("state", "") == "firing")
            fired = a;
        return !fired.is_null();
      },
      40s))
      << alerts().dump() << context();
  if (!fired.is_null()) {
    EXPECT_EQ(fired["labels"].value("site", ""), "north");
    EXPECT_EQ(fired["labels"].value("name", ""), "UPS-north");
  }
  for (const auto& a : alerts())
    EXPECT_EQ(a["labels"].value("alertname", ""), "KorvalUpsOnBattery") << a.dump();
  prometheus.Stop();
}

}  // namespace
}  // namespace korval::kernel::system_testing
