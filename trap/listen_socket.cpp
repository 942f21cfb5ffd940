/*
 * Hands back one datagram socket, passed by systemd or newly bound, with the error text set
 * whenever there is none. The port matters only when systemd passed nothing.
 */
#include "trap/listen_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korval::trap {

ListenSocket TakeListenSocket(uint16_t port) {
  ListenSocket result;
  // The 1 removes systemd's variables from the environment, so that no child process takes these
  // descriptors for its own.
  const int passed = sd_listen_fds(1);
  if (passed < 0) {
    result.error = std::string("cannot take the sockets that systemd passed: ") + std::strerror(-passed);
    return result;
  }
  if (passed > 0) {
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + passed; ++fd) {
      // The first datagram socket is kept; the other descriptors are closed.
      if (result.fd < 0 && sd_is_socket(fd, AF_UNSPEC, SOCK_DGRAM, -1) > 0) {
        result.fd = fd;
      } else {
        close(fd);
      }
    }
    // Set even when no socket fitted: there is no falling back to binding one here.
    result.activated = true;
    if (result.fd < 0)
      result.error = "systemd passed no datagram socket";
    return result;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    result.error = std::string("cannot open a UDP socket: ") + std::strerror(errno);
    return result;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    result.error = "cannot bind UDP port " + std::to_string(port) + ": " + std::strerror(errno);
    close(fd);
    return result;
  }
  result.fd = fd;
  return result;
}

}  // namespace korval::trap
