// Who holds a UDP port: the socket tables read as the kernel writes them, and
// a real socket bound on loopback, held by this process or by another.
#include "common/platform/udp_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korval {
namespace {

using platform::PortHolder;
using platform::SocketsOnPort;
using platform::WhoHoldsUdpPort;

TEST(UdpPortTables, TheRowsOfTheLocalPortGiveTheirInodes) {
  // Port 7004 is 1B5C; the header, a remote port 7004, a malformed row and a
  // row without an inode are no sockets bound to it.
  const std::string udp =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode ref pointer drops\n"
      "  101: 00000000:1B5C 00000000:0000 07 00000000:00000000 00:00000000 00000000   999   "
      "     0 41001 2 0000000000000000 0\n"
      "  102: 0100007F:0035 00000000:1B5C 07 00000000:00000000 00:00000000 00000000     0   "
      "     0 41002 2 0000000000000000 0\n"
      "  103: 0100007F:1B5C 00000000:0000 07 00000000:00000000 00:00000000 00000000     0   "
      "     0 41003 2 0000000000000000 0\n"
      "  104: 0100007F:1B5Z 00000000:0000 07 00000000:00000000 00:00000000 00000000     0   "
      "     0 41004 2 0000000000000000 0\n"
      "  105: 0100007F:1B5C 00000000:0000 07\n";
  EXPECT_EQ(SocketsOnPort(udp, 7004), (std::vector<uint64_t>{41001, 41003}));
  EXPECT_EQ(SocketsOnPort(udp, 53), (std::vector<uint64_t>{41002}));
  const std::string udp6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "   7: 00000000000000000000000000000000:1B5C 00000000000000000000000000000000:0000 07 "
      "00000000:00000000 00:00000000 00000000     0        0 52007 2 0000000000000000 0";
  EXPECT_EQ(SocketsOnPort(udp6, 7004), (std::vector<uint64_t>{52007}));
  EXPECT_TRUE(SocketsOnPort("", 7004).empty());
}

// A UDP socket bound on 127.0.0.1 to a free port; its port.
int BindLoopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return -1;
  *port = ntohs(address.sin_port);
  return fd;
}

TEST(UdpPortHolder, ThisProcessAnotherOrNobody) {
  uint16_t port = 0;
  const int fd = BindLoopback(&port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WhoHoldsUdpPort(port, getpid()), PortHolder::Process);
  // A child that holds no socket of its own (it closed the inherited one):
  // the port is another's to it.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fd);
    close(ready[0]);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  EXPECT_EQ(WhoHoldsUdpPort(port, child), PortHolder::Other);
  close(fd);
  EXPECT_EQ(WhoHoldsUdpPort(port, child), PortHolder::Nobody);
  EXPECT_EQ(WhoHoldsUdpPort(port, getpid()), PortHolder::Nobody);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace korval
