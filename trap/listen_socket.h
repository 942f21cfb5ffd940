// The receiver's socket: the one systemd passes by socket activation
// (KORVALtrap.socket binds the privileged port as root, so the receiver runs
// as korval with no capability), or, when started by hand, one bound to
// [Traps] Port on all IPv4 addresses.
#pragma once

#include <cstdint>
#include <string>

namespace korval::trap {

struct ListenSocket {
  int fd = -1;             // -1: none (error says why)
  bool activated = false;  // passed by systemd
  std::string error;
};

ListenSocket TakeListenSocket(uint16_t port);

}  // namespace korval::trap
