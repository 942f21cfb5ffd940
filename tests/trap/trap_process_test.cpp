// The real KORVALtrap, given its socket as systemd's socket activation gives
// it (fd 3, LISTEN_FDS, LISTEN_PID), on loopback with a temporary data root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/formats/trap_request.h"
#include "tests/support/temp_folder.h"
#include "tests/trap/trap_captures.h"

namespace korval::trap {
namespace {

using namespace std::chrono_literals;
using korval::testing::PutBytes;
using korval::testing::TempFolder;
using testing::Hex;
namespace fs = std::filesystem;

// Port 0 lets the system choose a free one. Close-on-exec keeps the socket out of the receiver
// unless SetUp passes it on deliberately.
int BoundSocket(const char* address, uint16_t port = 0) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  inet_pton(AF_INET, address, &local.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return -1;
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

class TrapProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    program = top / "prog/";
    root = top / "data/";
    fs::create_directories(program);
    fs::create_directories(root + "7001");
    fs::copy_file(KORVAL_BIN_DIR "KORVALtrap", program + "KORVALtrap");
    PutBytes(program + "UserPath.dat", root + "\r\n,");
    PutBytes(root + "GroupList.txt", "7001\r\n");
    PutBytes(root + "7001/IPList.txt", "127.0.0.2\r\n");
    // Bound before the fork, so the parent can learn the port and early datagrams queue in the
    // socket until the receiver reads them.
    listening = BoundSocket("127.0.0.1");
    ASSERT_GE(listening, 0);
    port = PortOf(listening);
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The descriptor must survive execl: a copy made by dup2 has close-on-exec cleared.
      if (listening == 3)
        fcntl(3, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
      else
        dup2(listening, 3);
      // Taken after the fork, because LISTEN_PID must name the process that gets the socket, and
      // exec keeps the pid.
      const std::string pid = std::to_string(getpid());
      setenv("LISTEN_PID", pid.c_str(), 1);
      setenv("LISTEN_FDS", "1", 1);
      const std::string path = program + "KORVALtrap";
      execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit leaves the test program's exit handlers and copied
      // output buffers alone, and TearDown reports the 127.
      _exit(127);
    }
    close(listening);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, and kill with -1 would signal every process this
    // user may signal.
    if (child > 0) {
      kill(child, SIGTERM);
      int status = 0;
      waitpid(child, &status, 0);
      // The receiver has to end by itself with 0 on SIGTERM; being killed by the signal fails the
      // test.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }

  // Sends from address; the answer within wait, or empty.
  std::vector<uint8_t> Exchange(const char* address, std::string_view capture,
                                std::chrono::milliseconds wait) {
    // The source address is what tells the receiver which device is speaking. A new socket each
    // time keeps a late answer out of the next exchange.
    const int fd = BoundSocket(address);
    EXPECT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const std::vector<uint8_t> bytes = Hex(capture);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    timeval timeout{0, static_cast<suseconds_t>(wait.count() * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::vector<uint8_t> answer(1500);
    const ssize_t n = recv(fd, answer.data(), answer.size(), 0);
    close(fd);
    // A failed receive gives -1 and becomes an empty answer.
    answer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return answer;
  }

  // 0 stands for no hand-over yet, whether the poll file cannot be read or has no entries.
  uint32_t Counter() {
    const auto entries = ReadTrapPollFile(root + "7001/");
    return entries && !entries->empty() ? entries->front().counter : 0;
  }

  TempFolder top;
  std::string program;
  std::string root;
  int listening = -1;
  uint16_t port = 0;
  pid_t child = -1;
};

TEST_F(TrapProcess, TakesTrapsOfListedDevicesAndAnswersNoOtherInform) {
  // The first exchange also waits for the receiver to have read its lists.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Traps get no answer, so one sent too early is lost unnoticed: it is repeated until the counter
  // moves, and the receive timeout paces the loop.
  while (Counter() == 0 && std::chrono::steady_clock::now() < deadline)
    Exchange("127.0.0.2", testing::kV2cOnBattery, 100ms);
  ASSERT_GT(Counter(), 0u) << "no hand-over from the receiver";

  EXPECT_TRUE(Exchange("127.0.0.3", testing::kV2cInform, 500ms).empty());
  std::vector<uint8_t> expected = Hex(testing::kV2cInform);
  expected[13] = 0xA2;
  EXPECT_EQ(Exchange("127.0.0.2", testing::kV2cInform, 2000ms), expected);
}

}  // namespace
}  // namespace korval::trap
