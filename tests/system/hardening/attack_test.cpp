// A hostile member of the data root's group against root's korvalctl, against
// another member's tray manager, and against prune; the modes of what root and
// members create under umask 022; korvalctl doctor against a damaged data
// root; root's korvalctl on a data root that another user owns.
//
// Each test runs in a mount and PID namespace of its own, where /etc/passwd
// and /etc/group are copies with three throw-away users (mallory and alice,
// members of group "korvaltest", and bob, who is not), so nothing of them is
// left on the machine. The data root is root:korvaltest 2770 as the package
// makes it; "outside" stands for /etc and the other users' files.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using korval::testing::GetBytes;
using korval::testing::PutBytes;

constexpr gid_t kGroup = 64700;
constexpr uid_t kMallory = 64701;
constexpr uid_t kAlice = 64702;
constexpr uid_t kBob = 64703;

void Own(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

struct Outcome {
  int status = -1;
  std::string output;
};

class Attack : public ::testing::Test {
 protected:
  static std::string Unavailable() {
    if (geteuid() != 0)
      return "needs root for its mount and PID namespaces and its throw-away users";
    if (std::system("unshare --mount --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
      return "unshare --mount --pid --fork cannot run here";
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0)
      return "setpriv (util-linux) is missing";
    return {};
  }

  void SetUp() override {
    if (const std::string why = Unavailable(); !why.empty())
      GTEST_SKIP() << why;
    std::string pattern = (fs::temp_directory_path() / "korval-attack-XXXXXX").string();
    top_ = mkdtemp(pattern.data());
    Own(top_, 0, 0, 0755);
    root_ = top_ / "data";
    outside_ = top_ / "outside";
    fs::create_directories(top_ / "etc");
    fs::create_directories(outside_);
    fs::create_directories(root_ / "7001");
    const std::string homes = (top_ / "home").string();
    PutBytes(top_ / "etc/passwd", GetBytes("/etc/passwd") + "mallory:x:64701:64701::" + homes +
                                      "/mallory:/bin/sh\n"
                                      "alice:x:64702:64702::" +
                                      homes +
                                      "/alice:/bin/sh\n"
                                      "bob:x:64703:64703::" +
                                      homes +
                                      "/bob:/bin/sh\n"
                                      "korvalsvc:x:64704:64700::/nonexistent:/bin/sh\n");
    PutBytes(top_ / "etc/group", GetBytes("/etc/group") +
                                     "korvaltest:x:64700:mallory,alice,korvalsvc\n"
                                     "mallory:x:64701:\nalice:x:64702:\nbob:x:64703:\n");
    fs::create_directories(top_ / "home/alice");
    PutBytes(top_ / "home/alice/.bashrc", "# alice's shell start\n");
    Own(top_ / "home/alice/.bashrc", kAlice, kAlice, 0644);
    Own(top_ / "home/alice", kAlice, kAlice, 0700);
    Own(root_, 0, kGroup, 02770);
    Own(root_ / "7001", 0, kGroup, 02770);
    Shared("GroupList.txt", "7001\r\n");
    Shared("7001/IPList.txt", "10.0.0.1\r\n");
    Shared("7001/UPSNameList.txt", "one\r\n");
  }

  void TearDown() override {
    if (!top_.empty()) {
      std::error_code ignored;
      fs::remove_all(top_, ignored);
    }
  }

  void Shared(const std::string& name, const std::string& bytes) {
    PutBytes(root_ / name, bytes);
    Own(root_ / name, 0, kGroup, 0660);
  }

  // Runs script with bash in fresh namespaces where the throw-away users
  // exist. It sees D (the data root), OUT (outside), HOMES, BIN (the built
  // programs), and "as USER COMMAND..." runs a command as that user with
  // its groups. Output is stdout and stderr together. With ownNetwork the
  // namespaces include a network namespace with only loopback, so that
  // listeners take their default ports.
  Outcome Run(const std::string& script, bool ownNetwork = false) {
    const std::string body =
        std::string(ownNetwork ? "ip link set lo up || exit 97;" : "") +
        "set -u; mount --bind \"$T/etc/passwd\" /etc/passwd;"
        " mount --bind \"$T/etc/group\" /etc/group;"
        " as() { u=$1; shift; setpriv --reuid=\"$u\" --regid=\"$u\" --init-groups -- \"$@\"; };"
        " D=\"$T/data\"; OUT=\"$T/outside\"; HOMES=\"$T/home\"; BIN=" KORVAL_BIN_DIR ";"
        " korvalctl() { \"$BIN\"korvalctl --root \"$D\" \"$@\"; };\n" +
        script;
    PutBytes(top_ / "script.sh", body);
    const std::string command = "T='" + top_.string() + "' unshare --mount --pid " +
                                (ownNetwork ? "--net " : "") +
                                "--fork --mount-proc --kill-child"
                                " bash '" + (top_ / "script.sh").string() + "' </dev/null 2>&1";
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

  struct stat Stat(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  fs::path top_, root_, outside_;
};

// Root's korvalctl (an administrator with sudo) against a link that mallory
// planted: whatever the command, nothing outside the data root changes, and
// the link is named in the refusal.
TEST_F(Attack, RootsKorvalctlWritesNothingThroughAPlantedLink) {
  struct Case {
    const char* what;
    const char* plant;    // as mallory
    const char* command;  // as root
    const char* victim;   // below OUT
  } cases[] = {
      {"devices add: the name list is a link to a profile script",
       "ln -sfn \"$OUT/victim\" \"$D/7001/UPSNameList.txt\"",
       "korvalctl devices add 7001 10.0.0.9 'echo owned'", "victim"},
      {"groups add: the group list is a link",
       "ln -sfn \"$OUT/victim\" \"$D/GroupList.txt\"", "korvalctl groups add 7002", "victim"},
      {"settings set: the settings file is a link",
       "ln -sfn \"$OUT/victim\" \"$D/KORVALManager.ini\"", "korvalctl settings set Email.Enable 1",
       "victim"},
      {"service: the service command file is a link",
       "ln -sfn \"$OUT/victim\" \"$D/Cmdbuffer.Dat\"", "korvalctl service restart-kernels",
       "victim"},
      {"command: the kernel command file is a link to a file that starts with a zero byte",
       "ln -sfn \"$OUT/zero\" \"$D/7001/Cmdbuffer.Dat\"",
       "korvalctl command 7001 10.0.0.1 self-test", "zero"},
      {"devices set: the device folder is a link to a cron folder",
       "ln -sfn \"$OUT/cron.d\" \"$D/7001/10.0.0.1\"",
       "korvalctl devices set 7001 10.0.0.1 --log on", "cron.d/KORVAL.ini"},
      {"devices add: the group folder is a link",
       "mv \"$D/7001\" \"$D/7001.real\" && ln -s \"$OUT/group\" \"$D/7001\"",
       "korvalctl devices add 7001 10.0.0.9", "group/IPList.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();  // each case on a fresh data root
    SetUp();
    const std::string passwd = "root:x:0:0:root:/root:/bin/bash\nbin:x:2:2::/bin:/bin/sh\n";
    PutBytes(outside_ / "victim", passwd);
    PutBytes(outside_ / "zero", std::string(8, '\0') + "keep");
    fs::create_directories(outside_ / "cron.d");
    fs::create_directories(outside_ / "group");
    PutBytes(outside_ / "group/IPList.txt", "10.0.0.1\r\n");
    PutBytes(outside_ / "group/UPSNameList.txt", "one\r\n");
    const std::string before = GetBytes(outside_ / c.victim);
    const Outcome out = Run(std::string("as mallory ") + c.plant + " || exit 99\n" + c.command);
    EXPECT_NE(out.status, 99) << out.output;
    EXPECT_EQ(fs::exists(outside_ / c.victim), !before.empty()) << out.output;
    EXPECT_EQ(GetBytes(outside_ / c.victim), before) << out.output;
    EXPECT_NE(out.output.find("symbolic link"), std::string::npos) << out.output;
  }
}

#ifdef KORVAL_HAVE_TRAY
// Mallory links "Cmd.Dat" to alice's ~/.bashrc; alice's tray manager writes
// its start notice there at start.
TEST_F(Attack, AMembersTrayWritesNothingThroughAnotherMembersLink) {
  fs::create_directories(top_ / "program");
  PutBytes(top_ / "program/UserPath.dat", root_.string() + "/\r\n,");
  const std::string before = GetBytes(top_ / "home/alice/.bashrc");
  const Outcome out = Run(
      "as mallory ln -s \"$HOMES/alice/.bashrc\" \"$D/Cmd.Dat\" || exit 99\n"
      "as alice \"$BIN\"tray_start_notice \"$T/program/\"\n");
  EXPECT_NE(out.status, 99) << out.output;
  EXPECT_EQ(GetBytes(top_ / "home/alice/.bashrc"), before) << out.output;
  EXPECT_NE(out.output.find("Cmd.Dat\": it is a symbolic link"), std::string::npos)
      << out.output;
}
#endif

// Mallory puts FIFOs where the suite's files belong: the journal file of this
// month and of a far later one, group 7001's display file, both command files,
// group 7002's device name list and the tray's "Cmd.Dat". The service (with the data root at
// /var/lib/KORVALdesk, as under systemd), its kernels and the bridge run as the
// service's user (korvalsvc, a member), as the package runs them; every client
// asks with at most 5 s. Each program answers or ends, the service still takes
// commands, the bridge names a FIFO once however often it reads it, doctor
// names and removes them, and the kernel then takes a command.
TEST_F(Attack, PlantedFifosStallNoProgram) {
  if (std::system("unshare --mount --pid --net --fork --mount-proc ip link set lo up "
                  ">/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no network namespace with loopback (unshare --net, ip) here";
  const fs::path program = top_ / "program";
  fs::create_directories(program);
  for (const char* name : {"KORVALsvc", "KORVALcore", "KORVALbridge"}) {
    if (!fs::exists(fs::path(KORVAL_BIN_DIR) / name))
      GTEST_SKIP() << name << " is not built";
    fs::copy_file(fs::path(KORVAL_BIN_DIR) / name, program / name);
  }
  PutBytes(program / "UserPath.dat", "/var/lib/KORVALdesk/\r\n,");
  Shared("GroupList.txt", "7001\r\n7002\r\n");
  fs::create_directories(root_ / "7002");
  Own(root_ / "7002", 0, kGroup, 02770);
  Shared("7002/IPList.txt", "10.0.0.2\r\n");
  Shared("7002/UPSNameList.txt", "two\r\n");
  const Outcome out = Run(R"sh(
P="$T/program"
now() { date +%s%N; }
nut() { exec 3<>/dev/tcp/127.0.0.1/3493 && printf 'LIST UPS\n' >&3 && head -n 1 <&3; }
http() {
  exec 3<>/dev/tcp/127.0.0.1/9393 &&
    printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$1" >&3 &&
    head -n 1 <&3
}
export -f nut http
ALICE="setpriv --reuid=alice --regid=alice --init-groups --"
# within5 NAME COMMAND...: runs it for at most 5 s (then SIGTERM, and SIGKILL
# a second later for a program that waits on) and says how it went, with the
# first lines of what it wrote.
within5() {
  name=$1; shift; start=$(now)
  out=$(timeout -k 1 5 "$@" 2>&1); rc=$?
  ms=$(( ($(now) - start) / 1000000 ))
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then echo "$name: no answer within 5 s"
  else echo "$name: ended, status $rc, ${ms} ms"; fi
  printf '%s\n' "$out" | head -n 3 | tr -d '\r' | sed "s/^/$name> /"
}
# gone PATH: waits up to 5 s for PATH to go.
gone() { for i in $(seq 50); do [ -e "$1" ] || [ -L "$1" ] || return 0; sleep 0.1; done; return 1; }

mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/KORVALdesk &&
  mount --bind "$D" /var/lib/KORVALdesk || exit 97
cd "$P"
SERVICE="setpriv --reuid=korvalsvc --regid=korvaltest --init-groups --"
$SERVICE env INVOCATION_ID=0123456789abcdef0123456789abcdef "$P/KORVALsvc" >"$T/service.log" 2>&1 &
$SERVICE "$P/KORVALbridge" >"$T/bridge.log" 2>&1 &
for i in $(seq 150); do
  [ -s "$D/7001/DisData.Dat" ] && timeout -k 1 1 bash -c nut 2>/dev/null | grep -q 'BEGIN LIST UPS' && break
  sleep 0.1
done
timeout -k 1 1 bash -c nut 2>/dev/null | grep -q 'BEGIN LIST UPS' || { cat "$T"/*.log; exit 98; }

month=$(date +%Y%m)
as mallory sh -c 'mkdir -p "$1/Journal" &&
  for f in "Journal/$2.jsonl" Journal/209912.jsonl 7001/DisData.Dat Cmdbuffer.Dat \
           7001/Cmdbuffer.Dat 7002/UPSNameList.txt Cmd.Dat; do
    rm -f "$1/$f" && mkfifo "$1/$f" || exit 1
  done' _ "$D" "$month" || exit 99
sleep 1.1  # past the bridge's one second of reusing what it read

within5 nut bash -c nut
within5 metrics bash -c 'http /metrics'
within5 events bash -c 'http /api/v1/events'
within5 events-since bash -c "http '/api/v1/events?since=2099-01-01'"
within5 history bash -c 'http /api/v1/history/7001/10.0.0.1'
sleep 1.1
within5 nut-again bash -c nut
within5 "korvalctl events" "$BIN"korvalctl --root "$D" events
within5 "korvalctl status" "$BIN"korvalctl --root "$D" status
if [ -x "$BIN"tray_start_notice ]; then within5 tray $ALICE "$BIN"tray_start_notice "$P/"; fi
if gone "$D/Cmdbuffer.Dat"; then echo "service: its command file's FIFO went"; fi
within5 "korvalctl service" $ALICE "$BIN"korvalctl --root "$D" service restart-kernels
if gone "$D/Cmdbuffer.Dat"; then echo "service: took the command"; fi

echo "== doctor"; timeout -k 1 5 "$BIN"korvalctl --root "$D" doctor
timeout -k 1 5 "$BIN"korvalctl --root "$D" doctor --fix >/dev/null; echo "== end"
for f in "Journal/$month.jsonl" Journal/209912.jsonl 7001/Cmdbuffer.Dat 7002/UPSNameList.txt; do
  [ -p "$D/$f" ] && echo "still a FIFO: $f"
done
within5 "kernel command" $ALICE "$BIN"korvalctl --root "$D" command 7001 10.0.0.1 self-test
for i in $(seq 50); do
  [ "$(od -An -tu1 -N1 "$D/7001/Cmdbuffer.Dat" | tr -d ' ')" = 0 ] && { echo "kernel: took the command"; break; }
  sleep 0.1
done
echo "== bridge log"; cat "$T/bridge.log"; echo "== service log"; cat "$T/service.log"
)sh",
                          true);
  const std::string& o = out.output;
  ASSERT_NE(out.status, 98) << "the service and the bridge did not start\n" << o;
  ASSERT_NE(out.status, 99) << "mallory could not plant the FIFOs\n" << o;
  for (const char* expected :
       {"nut> BEGIN LIST UPS", "metrics> HTTP/1.1 200", "events> HTTP/1.1 200",
        "events-since> HTTP/1.1 200", "history> HTTP/1.1 ", "nut-again> BEGIN LIST UPS",
        "korvalctl events: ended", "korvalctl status: ended",
        "service: its command file's FIFO went", "korvalctl service: ended, status 0",
        "service: took the command", "kernel command: ended, status 0",
        "kernel: took the command"}) {
    EXPECT_NE(o.find(expected), std::string::npos) << expected << "\n" << o;
  }
#ifdef KORVAL_HAVE_TRAY
  EXPECT_NE(o.find("tray: ended"), std::string::npos) << o;  // its start notice into "Cmd.Dat"
#endif
  EXPECT_EQ(o.find("no answer within 5 s"), std::string::npos) << o;
  EXPECT_EQ(o.find("still a FIFO"), std::string::npos) << o;
  const size_t doctor = o.find("== doctor");
  const std::string report = o.substr(doctor, o.find("== end") - doctor);
  for (const char* special : {"Journal/209912.jsonl: special", "7002/UPSNameList.txt: special",
                              "7001/Cmdbuffer.Dat: special"})
    EXPECT_NE(report.find(special), std::string::npos) << special << "\n" << o;
  // The bridge read the display file and the name list at least twice (a
  // second apart) and the journal at each events request, and told each once.
  const size_t log = o.find("== bridge log");
  const std::string bridge = o.substr(log, o.find("== service log") - log);
  for (const char* fifo : {"7001/DisData.Dat", "7002/UPSNameList.txt", "Journal/209912.jsonl"}) {
    const std::string told = std::string(fifo) + "\": it is a FIFO";
    const size_t first = bridge.find(told);
    EXPECT_NE(first, std::string::npos) << told << "\n" << o;
    EXPECT_EQ(bridge.find(told, first + 1), std::string::npos) << told << "\n" << o;
  }
}

// Mallory replaces a group folder by a link to alice's folder of old logs;
// root prunes.
TEST_F(Attack, PruneRemovesNothingThroughALinkedGroupFolder) {
  const fs::path kept = top_ / "home/alice/logs";
  fs::create_directories(kept / "10.0.0.1/1");
  PutBytes(kept / "201001.CSV", "alice's\r\n");
  PutBytes(kept / "10.0.0.1/1/20100101.CSV", "alice's\r\n");
  ASSERT_EQ(std::system(("chown -R 64702:64702 '" + kept.string() + "'").c_str()), 0);
  Own(top_ / "home/alice", kAlice, kAlice, 0755);
  const Outcome out = Run(
      "as mallory mv \"$D/7001\" \"$D/7001.old\" || exit 99\n"
      "as mallory ln -s \"$HOMES/alice/logs\" \"$D/7001\" || exit 99\n"
      "korvalctl prune --older-than 30\n");
  EXPECT_NE(out.status, 99) << out.output;
  EXPECT_TRUE(fs::exists(kept / "201001.CSV")) << out.output;
  EXPECT_TRUE(fs::exists(kept / "10.0.0.1/1/20100101.CSV")) << out.output;
  EXPECT_NE(out.output.find("symbolic link"), std::string::npos) << out.output;
}

// What root and a member make with umask 022 is still the group's to write:
// alice adds to the group root made and to the lists mallory made.
TEST_F(Attack, WhatRootAndMembersCreateStaysTheGroupsUnderUmask022) {
  const Outcome out = Run(
      "umask 022\n"
      "korvalctl groups add 7002 || exit 11\n"
      "korvalctl devices add 7002 10.0.0.2 || exit 12\n"
      "as mallory mkdir -p \"$D/7003\" && rmdir \"$D/7003\"\n"
      "as mallory \"$BIN\"korvalctl --root \"$D\" groups add 7003 || exit 13\n"
      "as mallory \"$BIN\"korvalctl --root \"$D\" devices add 7003 10.0.0.3 || exit 14\n"
      "as alice \"$BIN\"korvalctl --root \"$D\" devices add 7002 10.0.0.4 || exit 15\n"
      "as alice \"$BIN\"korvalctl --root \"$D\" devices add 7003 10.0.0.5 || exit 16\n");
  EXPECT_EQ(out.status, 0) << out.output;
  for (const char* folder : {"7002", "7003"}) {
    SCOPED_TRACE(folder);
    const struct stat st = Stat(root_ / folder);
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    EXPECT_EQ(st.st_gid, kGroup);
    for (const char* list : {"IPList.txt", "UPSNameList.txt"}) {
      SCOPED_TRACE(list);
      const struct stat file = Stat(root_ / folder / list);
      EXPECT_EQ(file.st_mode & 07777, 0660u);
      EXPECT_EQ(file.st_gid, kGroup);
    }
  }
  EXPECT_EQ(GetBytes(root_ / "7002/IPList.txt"), "10.0.0.2\r\n10.0.0.4\r\n");
  EXPECT_EQ(GetBytes(root_ / "7003/IPList.txt"), "10.0.0.3\r\n10.0.0.5\r\n");
}

// A data root that alice owns: root's korvalctl works as alice, says so, and
// what it creates is hers.
TEST_F(Attack, RootsKorvalctlWorksAsTheDataRootsOwner) {
  Own(root_, kAlice, kGroup, 02770);
  const Outcome out = Run(
      "korvalctl groups add 7002 || exit 11\n"
      "korvalctl devices add 7002 10.0.0.2 || exit 12\n");
  EXPECT_EQ(out.status, 0) << out.output;
  EXPECT_NE(out.output.find("working as alice:korvaltest"), std::string::npos) << out.output;
  for (const char* made : {"7002", "7002/IPList.txt"}) {
    SCOPED_TRACE(made);
    const struct stat st = Stat(root_ / made);
    EXPECT_EQ(st.st_uid, kAlice);
    EXPECT_EQ(st.st_gid, kGroup);
  }
  // A data root of a uid without a user name: root cannot switch, and refuses.
  Own(root_, 64799, kGroup, 02770);
  const Outcome refused = Run("korvalctl groups add 7004\n");
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("nothing was done"), std::string::npos) << refused.output;
  EXPECT_FALSE(fs::exists(root_ / "7004"));
}

// A data root as an older version or a restore leaves it, with a member's
// link and leftovers: doctor names each fault, in words and in JSON, --fix
// mends them without touching what a link points at, and a second look finds
// nothing.
TEST_F(Attack, DoctorFindsAndMendsADamagedDataRoot) {
  PutBytes(outside_ / "victim", "precious\n");
  Own(outside_ / "victim", 0, 0, 0644);
  Own(root_ / "7001/IPList.txt", 0, 0, 0644);
  fs::create_directories(root_ / "7001/10.0.0.1/12");
  Own(root_ / "7001/10.0.0.1/12", kMallory, kMallory, 0700);
  PutBytes(root_ / ".Cmdbuffer.Dat.4242.0.tmp", "stale");
  ASSERT_EQ(std::system(("touch -d '1 hour ago' '" + (root_ / ".Cmdbuffer.Dat.4242.0.tmp").string() +
                         "'").c_str()),
            0);
  PutBytes(root_ / "7001/bobs", "");
  Own(root_ / "7001/bobs", kBob, kGroup, 0660);
  const Outcome out = Run(
      "as mallory ln -s \"$OUT/victim\" \"$D/7001/UPSNameList.txt.new\" || exit 99\n"
      "as mallory mkfifo \"$D/7001/pipe\" || exit 99\n"
      "chmod 0755 \"$D/7001\"\n"
      "echo '== words'; korvalctl doctor; echo \"status $?\"\n"
      "echo '== json'; korvalctl doctor --json\n"
      "echo '== fix'; korvalctl doctor --fix; echo \"status $?\"\n"
      "echo '== again'; korvalctl doctor; echo \"status $?\"\n");
  const std::string& o = out.output;
  const auto section = [&o](const std::string& name) {
    const size_t start = o.find("== " + name);
    const size_t end = o.find("\n== ", start + 1);
    return start == std::string::npos ? std::string() : o.substr(start, end - start);
  };
  const std::string words = section("words");
  for (const char* expected :
       {"7001: mode: 2755, wanted 2770", "7001/IPList.txt: group: root, wanted korvaltest",
        "7001/IPList.txt: mode: 0644, wanted 0660", "7001/UPSNameList.txt.new: link: ",
        "7001/pipe: special", ".Cmdbuffer.Dat.4242.0.tmp: stale",
        "7001/10.0.0.1/12: group: mallory", "7001/10.0.0.1/12: mode: 0700",
        "7001/bobs: owner: bob", "status 1"}) {
    EXPECT_NE(words.find(expected), std::string::npos) << expected << "\n" << o;
  }
  EXPECT_NE(section("json").find("\"kind\": \"link\""), std::string::npos) << o;
  EXPECT_NE(section("fix").find("status 0"), std::string::npos) << o;
  EXPECT_NE(section("again").find("nothing wrong"), std::string::npos) << o;
  EXPECT_EQ(GetBytes(outside_ / "victim"), "precious\n");
  EXPECT_EQ(Stat(outside_ / "victim").st_mode & 07777, 0644u);
  EXPECT_FALSE(fs::exists(root_ / "7001/pipe"));
  EXPECT_EQ(Stat(root_ / "7001/bobs").st_uid, 0u);
}

}  // namespace
