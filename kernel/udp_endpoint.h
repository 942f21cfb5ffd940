// The kernel's UDP endpoint as the main object sees it: bind the group port,
// send one datagram. The real one runs on Asio (asio_udp.h); tests record what
// the kernel sends.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

// Four decimal numbers 0..255 joined by points, without leading zeros, signs or
// blanks: the form in which the endpoint reports senders. Only such a list line
// is sent to or used as part of a path.
constexpr bool IsDottedIPv4(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
      return false;
    ++parts;
    if (parts == 4)
      return i == text.size();
    if (i >= text.size() || text[i] != '.')
      return false;
    ++i;
  }
}

}  // namespace korval::kernel
