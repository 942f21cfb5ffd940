// Sends the kernel's own full poll B (or the system-name probe) to an SNMP
// agent and prints the reply as hex lines, so that real agent replies can be
// kept as decoder fixtures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kernel/requests.h"

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "snmpd_capture: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: snmpd_capture <agent address> <source address> [probe]\n");
    return 2;
  }
  const bool probe = argc > 3 && std::string_view(argv[3]) == "probe";
  const auto request =
      probe ? korval::kernel::SystemNameProbe("public") : korval::kernel::FullPollB("public");

  sockaddr_in agent{};
  agent.sin_family = AF_INET;
  agent.sin_port = htons(korval::kernel::kSnmpPort);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (inet_pton(AF_INET, argv[1], &agent.sin_addr) != 1 ||
      inet_pton(AF_INET, argv[2], &source.sin_addr) != 1) {
    std::fprintf(stderr, "snmpd_capture: addresses must be dotted IPv4\n");
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    return Fail("socket");
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
    return Fail("bind");

  // The agent may still be starting: ask again a few times.
  std::array<uint8_t, 65536> reply{};
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&agent),
               sizeof agent) < 0) {
      return Fail("sendto");
    }
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 250) != 1)
      continue;
    const ssize_t n = recv(fd, reply.data(), reply.size(), 0);
    if (n < 0)
      return Fail("recv");
    for (ssize_t i = 0; i < n; ++i) {
      std::printf("%02X%c", reply[i], (i % 16 == 15 || i + 1 == n) ? '\n' : ' ');
    }
    close(fd);
    return 0;
  }
  std::fprintf(stderr, "snmpd_capture: no reply from %s\n", argv[1]);
  close(fd);
  return 1;
}
