// The kernel's UDP endpoint as the main object sees it: bind the group port,
// send one datagram. The real one runs on Asio (asio_udp.h); tests record what
// the kernel sends.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/base/ipv4.h"

namespace korval::kernel {

// Bound when the command line names no group port.
inline constexpr uint16_t kDefaultLocalPort = 2602;

class UdpEndpoint {
 public:
  virtual ~UdpEndpoint() = default;
  // Closes the socket and binds a new one to port on all local addresses.
  virtual bool SetLocalPort(uint16_t port) = 0;
  // One datagram of exactly these bytes to host:port from the bound socket.
  // host must be a dotted IPv4 address; anything else fails without a look-up.
  virtual bool Send(const std::string& host, uint16_t port, std::span<const uint8_t> bytes) = 0;
};

using korval::IsDottedIPv4;

}  // namespace korval::kernel
