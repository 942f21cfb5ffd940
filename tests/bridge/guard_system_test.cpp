// Attacks of a local user who is not a member of the data root's group on
// the real KORVALbridge, and a forged basic-authentication password.
//
// Each test runs in a network namespace and a mount namespace of its own.
// /etc is the machine's through an overlay whose writes stay in the test's
// folder: there the throw-away users exist (alice, a member of group
// "korvaltest", and bob, who is not) and root's "/etc/KORVALdesk/" holds
// the settings of the test, so nothing of them is left on the machine. The
// data root is root:korvaltest 2770 as the package makes it.
#include <arpa/inet.h>
#include <grp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include "tests/support/own_loopback.h"
#include "tests/system/kernel/system_harness.h"

namespace korval::kernel::system_testing {
namespace {

constexpr gid_t kGroup = 64700;
constexpr uid_t kAlice = 64702;
constexpr uid_t kBob = 64703;
constexpr uint16_t kNutPort = 3493;
constexpr uint16_t kMetricsPort = 9393;
const fs::path kEtc = "/etc/KORVALdesk";

// A TCP connection from source to 127.0.0.1:port whose reads give up after
// 5 s; -1 when it cannot be made.
int Connect(const char* source, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval wait{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends request and reads the reply until the peer closes or, with until
// set, until it has arrived; "" when nothing came within 5 s.
std::string Exchange(uint16_t port, const std::string& request, const std::string& until = "") {
  const int fd = Connect("127.0.0.1", port);
  std::string reply;
  if (fd < 0)
    return reply;
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[4096];
  for (ssize_t n; (until.empty() || reply.find(until) == std::string::npos) &&
                  (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<size_t>(n));
  close(fd);
  return reply;
}

std::string Base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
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
  return out;
}

// Runs work in a child process as uid (with its group and no others); its
// exit status, -1 when it did not end normally.
int As(uid_t uid, gid_t gid, const std::function<int()>& work) {
  const pid_t child = fork();
  if (child == 0) {
    const gid_t groups[] = {gid, kGroup};
    const bool member = uid == kAlice;
    if (setgroups(member ? 2 : 1, groups) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
      _exit(90);
    _exit(work());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class BridgeGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Privileged())
      GTEST_SKIP() << "needs root for its namespaces and its throw-away users";
    ASSERT_TRUE(korval::testing::OwnLoopback()) << strerror(errno);
    ASSERT_TRUE(OwnEtc()) << "no /etc of the test's own: " << strerror(errno);
    const fs::path top = temp.path();
    fs::permissions(top, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    PutBytes("/etc/passwd", GetBytes("/etc/passwd") + "alice:x:64702:64702::/nonexistent:/bin/sh\n"
                                                       "bob:x:64703:64703::/nonexistent:/bin/sh\n");
    PutBytes("/etc/group", GetBytes("/etc/group") +
                               "korvaltest:x:64700:alice\nalice:x:64702:\nbob:x:64703:\n");
    root_ = top / "data";
    fs::create_directories(root_ / "7001");
    PutBytes(root_ / "GroupList.txt", "7001\r\n");
    PutBytes(root_ / "7001/IPList.txt", "10.0.0.1\r\n");
    PutBytes(root_ / "7001/UPSNameList.txt", "one\r\n");
    PutBytes(root_ / "7001/DisData.Dat", "");
    PutBytes(root_ / "KORVALManager.ini", "[Bridge]\r\n");
    ASSERT_EQ(std::system(("chgrp -R 64700 '" + root_.string() + "' && chmod -R g+rwX '" +
                           root_.string() + "' && chmod 2770 '" + root_.string() + "'")
                              .c_str()),
              0);
    program_ = top / "prog";
    fs::create_directories(program_);
    fs::copy_file(fs::path(KORVAL_BIN_DIR) / "KORVALbridge", program_ / "KORVALbridge");
    PutBytes(program_ / "UserPath.dat", root_.string() + "/\r\n,");
  }
  void TearDown() override {
    bridge_.reset();
    if (etcMounted_)
      umount2("/etc", MNT_DETACH);
  }

  bool OwnEtc() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return false;
    const fs::path layer = temp.path() + "etc-layer";
    fs::create_directories(layer / "upper");
    fs::create_directories(layer / "work");
    const std::string options = "lowerdir=/etc,upperdir=" + (layer / "upper").string() +
                                ",workdir=" + (layer / "work").string();
    etcMounted_ = mount("overlay", "/etc", "overlay", 0, options.c_str()) == 0;
    if (!etcMounted_)
      return false;
    // Root's settings of this test only.
    fs::remove_all(kEtc);
    fs::create_directories(kEtc);
    return true;
  }

  void StartBridge(const std::string& systemSettings = "") {
    if (!systemSettings.empty())
      PutBytes(kEtc / "KORVALdesk.conf", systemSettings);
    bridge_.emplace(std::vector<std::string>{(program_ / "KORVALbridge").string()},
                    temp.path() + "bridge.log",
                    std::vector<std::string>{"KORVAL_SECRET_KEY=" + temp.path() + "secret.key"});
    ASSERT_TRUE(WaitFor([] { return !Exchange(kNutPort, "VER\n", "\n").empty(); }, 10s))
        << Log();
  }
  std::string Log() const { return GetBytes(temp.path() + "bridge.log"); }

  TempFolder temp;
  fs::path root_, program_;
  bool etcMounted_ = false;
  std::optional<Process> bridge_;
};

// What a client of uid gets within 5 s: "nut" when NUT answered VER,
// "metrics" when /metrics answered 200; as an exit status of bits.
int Answered(uid_t uid) {
  return As(uid, uid == 0 ? 0 : uid, [] {
    int bits = 0;
    if (Exchange(kNutPort, "VER\n", "\n").find("KORVALbridge") != std::string::npos)
      bits |= 1;
    if (Exchange(kMetricsPort, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 200", 0) ==
        0)
      bits |= 2;
    return bits;
  });
}

// Bob, who is not a member, holds 33 connections from each of 8 loopback
// addresses on both ports, and takes again at once every place that the
// bridge closes; the same from 127.0.0.1 itself. Root and alice, a member,
// are still answered on both listeners at 1, 10 and 30 s.
TEST_F(BridgeGuard, ALocalNonMemberCannotLockOutRootOrAMember) {
  StartBridge();
  struct Case {
    const char* what;
    std::vector<std::string> sources;
  } cases[] = {
      {"eight addresses", {"127.9.0.1", "127.9.0.2", "127.9.0.3", "127.9.0.4", "127.9.0.5",
                           "127.9.0.6", "127.9.0.7", "127.9.0.8"}},
      {"127.0.0.1 itself", std::vector<std::string>(8, "127.0.0.1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    const pid_t attacker = fork();
    if (attacker == 0) {
      close(stop[1]);
      close(held[0]);
      if (setgroups(0, nullptr) != 0 || setgid(kBob) != 0 || setuid(kBob) != 0)
        _exit(90);
      std::vector<std::pair<std::pair<std::string, uint16_t>, int>> slots;
      for (const std::string& source : c.sources)
        for (uint16_t port : {kNutPort, kMetricsPort})
          for (int i = 0; i < 33; ++i)
            slots.push_back({{source, port}, Connect(source.c_str(), port)});
      bool told = false;
      for (;;) {
        pollfd parent{stop[0], POLLIN, 0};
        if (poll(&parent, 1, 100) != 0)
          _exit(0);
        // Every place the bridge gives back is taken again.
        size_t open = 0;
        for (auto& [where, fd] : slots) {
          char byte;
          if (fd >= 0 && recv(fd, &byte, 1, MSG_DONTWAIT) == 0) {
            close(fd);
            fd = -1;
          }
          if (fd < 0)
            fd = Connect(where.first.c_str(), where.second);
          open += fd >= 0;
        }
        if (!told) {
          const std::string count = std::to_string(open) + "\n";
          (void)!write(held[1], count.data(), count.size());
          told = true;
        }
      }
    }
    close(stop[0]);
    close(held[1]);
    char count[16] = {};
    ASSERT_GT(read(held[0], count, sizeof count - 1), 0);
    close(held[0]);
    std::cout << c.what << ": bob's connections made " << count;
    const auto start = std::chrono::steady_clock::now();
    for (int second : {1, 10, 30}) {
      std::this_thread::sleep_until(start + std::chrono::seconds(second));
      for (uid_t uid : {uid_t{0}, kAlice}) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(Answered(uid), 3) << "uid " << uid << " at " << second << " s";
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "uid " << uid;
      }
    }
    close(stop[1]);
    int status = 0;
    waitpid(attacker, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Bob's places are his own share, not the trusted ones'.
    EXPECT_EQ(Answered(kBob), 3);
  }
  const std::string metrics = Exchange(kMetricsPort, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(metrics.find("reason=\"address_limit\"} "), std::string::npos) << metrics;
}

// Basic authentication: the right password with a NUL and more after it is
// refused (crypt(3) stops at a NUL), as is one with a line break; the right
// one alone is taken.
TEST_F(BridgeGuard, APasswordWithANulGets401) {
  const char* password = "Scrape-it-4u";
  PutBytes(temp.path() + "password", std::string(password) + "\n");
  const auto [made, hash] = [&] {
    Process hasher({"/bin/sh", "-c",
                    std::string(KORVAL_BIN_DIR) + "/KORVALbridge --hash-password < " +
                        temp.path() + "password > " + temp.path() + "hash"},
                   temp.path() + "hash.log");
    WaitFor([&] { return !hasher.Running(); }, 10s);
    return std::make_pair(hasher.Stop().value_or(-1), GetBytes(temp.path() + "hash"));
  }();
  ASSERT_EQ(made, 0) << hash;
  StartBridge("[Bridge]\nHttpUser=prometheus\nHttpPasswordHash=" + hash);
  auto status = [](const std::string& credentials) {
    const std::string reply =
        Exchange(kMetricsPort, "GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
                                   Base64(credentials) + "\r\n\r\n");
    return reply.substr(0, 12);
  };
  const std::string right = std::string("prometheus:") + password;
  EXPECT_EQ(status(right + std::string("\0anything", 9)), "HTTP/1.1 401");
  EXPECT_EQ(status(right + std::string("\0", 1)), "HTTP/1.1 401");
  EXPECT_EQ(status(right + "\r\n"), "HTTP/1.1 401");
  EXPECT_EQ(status("prometheus:wrong"), "HTTP/1.1 401");
  EXPECT_EQ(status(right), "HTTP/1.1 200");
  // Remembered now: the NUL form is still refused.
  EXPECT_EQ(status(right + std::string("\0anything", 9)), "HTTP/1.1 401");
}

}  // namespace
}  // namespace korval::kernel::system_testing
