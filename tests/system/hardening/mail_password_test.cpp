// A hostile member against the stored mail password: alice stores it for the
// administrator's mail server (private CA), and mallory, another member,
// rewrites "KORVALManager.ini" so that the next test mail goes to his own
// server with his own CA, keeping the sealed "Password" as it is, or copies
// the sealed [Bridge] MonitorPassword into [Email] Password. The real service
// (as the service's user "korval") runs the real Herald on service command 4.
//
// Everything runs in mount, PID and network namespaces of their own, where
// /etc/passwd and /etc/group are copies with throw-away users (members
// mallory and alice, non-member bob, the service's user korval), the key pair
// lives in a folder of the test (KORVAL_SECRET_KEY) and both SMTP servers
// (aiosmtpd from /usr/bin/python3) listen on the namespace's own loopback.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using korval::testing::GetBytes;
using korval::testing::PutBytes;

constexpr const char* kPassword = "S3cret mail Pw";
constexpr const char* kMonitorPassword = "S3cret monitor Pw";

struct Outcome {
  int status = -1;
  std::string output;
};

class MailPasswordAttack : public ::testing::Test {
 protected:
  static std::string Unavailable() {
    if (geteuid() != 0)
      return "needs root for its namespaces and its throw-away users";
    if (std::system("unshare --mount --pid --net --fork --mount-proc true >/dev/null 2>&1") != 0)
      return "unshare --mount --pid --net --fork cannot run here";
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0)
      return "setpriv (util-linux) is missing";
    if (std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") != 0)
      return "the SMTP server needs /usr/bin/python3 with python3-aiosmtpd";
    if (std::system("openssl version >/dev/null 2>&1") != 0)
      return "openssl is not installed";
    return {};
  }

  void SetUp() override {
    if (const std::string why = Unavailable(); !why.empty())
      GTEST_SKIP() << why;
    std::string pattern = (fs::temp_directory_path() / "korval-mailpw-XXXXXX").string();
    top_ = mkdtemp(pattern.data());
    ASSERT_EQ(chmod(top_.c_str(), 0755), 0);
    fs::create_directories(top_ / "etc/KORVALdesk");
    fs::create_directories(top_ / "program");
    fs::create_directories(top_ / "data");
    for (const char* name : {"KORVALsvc", "Herald"})
      fs::copy_file(std::string(KORVAL_BIN_DIR) + name, top_ / "program" / name);
    for (const auto& entry : fs::directory_iterator(KORVAL_BIN_DIR))
      if (entry.path().extension() == ".txt")
        fs::copy_file(entry.path(), top_ / "program" / entry.path().filename());
    PutBytes(top_ / "program/UserPath.dat", "/var/lib/KORVALdesk/\r\n,");
    const std::string homes = (top_ / "home").string();
    PutBytes(top_ / "etc/passwd", GetBytes("/etc/passwd") +
                                      "mallory:x:64711:64711::" + homes + "/mallory:/bin/sh\n" +
                                      "alice:x:64712:64712::" + homes + "/alice:/bin/sh\n" +
                                      "bob:x:64713:64713::" + homes + "/bob:/bin/sh\n" +
                                      "korval:x:64714:64710::/nonexistent:/usr/sbin/nologin\n");
    PutBytes(top_ / "etc/group", GetBytes("/etc/group") +
                                     "korvaltest:x:64710:mallory,alice,korval\n"
                                     "mallory:x:64711:\nalice:x:64712:\nbob:x:64713:\n");
    for (const char* user : {"mallory", "alice", "bob"})
      fs::create_directories(top_ / "home" / user);
  }

  void TearDown() override {
    if (!top_.empty()) {
      std::error_code ignored;
      fs::remove_all(top_, ignored);
    }
  }

  // Runs script with bash in fresh namespaces. It sees T (the test's
  // folder), D (the data root, also at /var/lib/KORVALdesk), BIN (the built
  // programs), "as USER COMMAND..." and korvalctl, which use the test's key
  // pair.
  Outcome Run(const std::string& script) {
    const std::string body =
        "set -u; mount --bind \"$T/etc/passwd\" /etc/passwd;"
        " mount --bind \"$T/etc/group\" /etc/group;"
        " mount -t tmpfs tmpfs /var/lib; mkdir /var/lib/KORVALdesk;"
        " mount --bind \"$T/data\" /var/lib/KORVALdesk; ip link set lo up;"
        " export KORVAL_SECRET_KEY=\"$T/etc/KORVALdesk/secret.key\";"
        " as() { u=$1; shift; setpriv --reuid=\"$u\" --regid=\"$u\" --init-groups -- \"$@\"; };"
        " D=/var/lib/KORVALdesk; BIN=" KORVAL_BIN_DIR ";"
        " korvalctl() { \"$BIN\"korvalctl --root \"$D\" \"$@\"; };\n" +
        script;
    PutBytes(top_ / "script.sh", body);
    const std::string command = "T='" + top_.string() +
                                "' unshare --mount --pid --net --fork --mount-proc --kill-child"
                                " bash '" +
                                (top_ / "script.sh").string() + "' </dev/null 2>&1";
    Outcome outcome;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
      outcome.output.append(buffer, n);
    const int status = pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
  }

  std::string Log(const char* server) { return GetBytes(top_ / server / "auth.log"); }

  fs::path top_;
};

// The set-up, as root and alice; then one test mail for each settings file
// that the script's arguments name. Each round ends when "MailTest.json"
// changed. The logs of both servers stay in $T/admin and $T/mallory.
constexpr const char* kScene = R"(
certificate() {  # folder address: a CA and a server certificate for the address
  mkdir -p "$T/$1" && cd "$T/$1" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1 CA" \
    -days 2 -keyout ca.key -out ca.pem &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$2" \
    -keyout server.key -out server.csr &&
  printf 'subjectAltName=IP:%s\n' "$2" >ext.cnf &&
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile ext.cnf -out server.pem && chmod 0644 ca.pem && cd / ; } >/dev/null 2>&1
certificate admin 127.0.0.25 || { echo "no certificates"; exit 90; }
certificate mallory 127.0.0.66 || { echo "no certificates"; exit 90; }
chown -R mallory "$T/mallory"
serve() {  # folder address port: STARTTLS, LOGIN
  /usr/bin/python3 "$SMTP_SERVER" --host "$2" --port "$3" --out "$T/$1" --ready "$T/$1.ready" \
    --tls starttls --cert "$T/$1/server.pem" --key "$T/$1/server.key" --auth LOGIN \
    --user mailer --password "$PW" >"$T/$1.log" 2>&1 &
}
serve admin 127.0.0.25 2525; serve mallory 127.0.0.66 2526

chown root:korvaltest "$T/data"; chmod 2770 "$T/data"
korvalctl settings reseal >/dev/null || exit 91  # root makes the key pair, as the package does
printf '[Main]\r\nDefLang=English\r\n[Email]\r\nEnable=1\r\nSMTP=127.0.0.25\r\nPort=2525\r\nUserName=mailer\r\nUsePasd=1\r\nSender=ups@example.com\r\nSendTo=ops@example.com\r\nTableFormat=1\r\nCAFile=%s\r\n' \
  "$T/admin/ca.pem" >"$D/KORVALManager.ini"
chown root:korvaltest "$D/KORVALManager.ini"; chmod 0660 "$D/KORVALManager.ini"
: >"$D/GroupList.txt"; chown root:korvaltest "$D/GroupList.txt"; chmod 0660 "$D/GroupList.txt"
printf '%s\n' "$PW" | as alice "$BIN"korvalctl --root "$D" settings password mail || exit 92
printf '%s\n' "$MONITOR_PW" | as alice "$BIN"korvalctl --root "$D" settings password monitor upsmon || exit 92
cp "$D/KORVALManager.ini" "$T/as-stored.ini"; chmod 0644 "$T/as-stored.ini"
for s in admin mallory; do
  for i in $(seq 100); do [ -e "$T/$s.ready" ] && break; sleep 0.1; done
done
cd /
INVOCATION_ID=0123456789abcdef0123456789abcdef setpriv --reuid=korval --regid=korvaltest \
  --init-groups -- "$T/program/KORVALsvc" >"$T/service.log" 2>&1 &
# The service takes the mail switch at its third tick; a test mail asked
# before that is answered "mail is off".
sleep 3.5

test_mail() {  # who: asks for the test mail as an administrator does, and shows its outcome
  # mail test posts command 5 first, so the switch counts even before the
  # service's third tick, and waits for the new "MailTest.json".
  as "$1" "$BIN"korvalctl --root "$D" mail test >/dev/null 2>&1
  now=$(cat "$D/MailTest.json" 2>/dev/null)
  [ -n "$now" ] && { echo "$now"; return 0; }
  echo "no test mail"; return 1
}
# 1: as stored; the test mail logs in at the administrator's server.
echo "== as stored"; test_mail alice
# 2: mallory's own server, port and CA, the sealed password kept.
echo "== mallory's server"
as mallory sed -i -e 's/^SMTP=.*/SMTP=127.0.0.66\r/' -e 's/^Port=.*/Port=2526\r/' \
  -e "s|^CAFile=.*|CAFile=$T/mallory/ca.pem\r|" "$D/KORVALManager.ini" || exit 93
test_mail mallory
# The service's Herald reports to syslog; by hand, as the service's user, it says the same on stderr.
echo "== herald by hand"
setpriv --reuid=korval --regid=korvaltest --init-groups -- "$T/program/Herald" 0 2>&1
echo "== alice's status"; as alice "$BIN"korvalctl --root "$D" status
as alice "$BIN"korvalctl --root "$D" settings password
# 3: the administrator's server, but the monitor password in the mail password's place.
echo "== monitor password copied"
as mallory cp "$T/as-stored.ini" "$D/KORVALManager.ini" || exit 93
monitor=$(sed -n 's/^MonitorPassword=\(.*\)\r$/\1/p' "$D/KORVALManager.ini")
as mallory sed -i "s|^Password=.*|Password=$monitor\r|" "$D/KORVALManager.ini" || exit 93
test_mail mallory
echo "== end"
)";

TEST_F(MailPasswordAttack, AnotherMembersServerNeverReceivesTheStoredPassword) {
  const std::string script = std::string("PW='") + kPassword + "'; MONITOR_PW='" +
                             kMonitorPassword + "'; SMTP_SERVER=" KORVAL_SMTP_SERVER ";\n" +
                             kScene;
  const Outcome out = Run(script);
  const std::string service = GetBytes(top_ / "service.log");
  ASSERT_EQ(out.status, 0) << out.output << service;
  const std::string admin = Log("admin");
  const std::string mallory = Log("mallory");
  SCOPED_TRACE(out.output + "\nservice:\n" + service + "\nadmin's server:\n" + admin +
               "\nmallory's server:\n" + mallory);

  // The configured server with its private CA receives a correct login.
  EXPECT_NE(admin.find(std::string("\"password\": \"") + kPassword + "\", \"ok\": true"),
            std::string::npos);
  // Mallory's server receives the test mail but no password: no login at all.
  EXPECT_EQ(mallory.find(kPassword), std::string::npos);
  EXPECT_EQ(mallory, "") << "no login was tried";
  EXPECT_TRUE(fs::exists(top_ / "mallory/001.eml")) << "the mail went, without logging in";
  const size_t byHand = out.output.find("== herald by hand");
  ASSERT_NE(byHand, std::string::npos);
  EXPECT_NE(out.output.find("the stored password was set for another server; store it again",
                            byHand),
            std::string::npos);
  // And alice is told so by korvalctl.
  const size_t status = out.output.find("== alice's status");
  ASSERT_NE(status, std::string::npos);
  EXPECT_NE(out.output.find("mail password: the stored password was set for another server; "
                            "store it again",
                            status),
            std::string::npos);
  // The monitor password in the mail password's place opens for nobody.
  EXPECT_EQ(admin.find(kMonitorPassword), std::string::npos);
  EXPECT_EQ(mallory.find(kMonitorPassword), std::string::npos);
  size_t logins = 0;
  for (size_t at = admin.find("\"mechanism\""); at != std::string::npos;
       at = admin.find("\"mechanism\"", at + 1))
    ++logins;
  EXPECT_EQ(logins, 1u) << "only the first test mail logged in";
}

}  // namespace
