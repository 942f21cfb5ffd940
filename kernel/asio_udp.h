// The kernel's real event loop on Asio: one thread, one io_context, the
// suite's one-second tick loop (common/platform/tick_loop.h) and the UDP
// receive on the same thread, so the tick and datagram handlers never
// overlap. SIGINT and SIGTERM end the loop. Asio itself stays inside
// asio_udp.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "kernel/udp_endpoint.h"

namespace korval::kernel {

class AsioLoop final : public UdpEndpoint {
 public:
  // missed: the time of the ticks the loop missed before this one.
  using TickHandler = std::function<void(std::chrono::steady_clock::duration missed)>;
  using DatagramHandler = std::function<void(std::span<const uint8_t> datagram,
                                             const std::string& sender, uint16_t senderPort)>;

  // listenAddress: the local address to bind (dotted IPv4); empty binds all.
  // One that does not parse binds nothing, and every bind reports failure.
  explicit AsioLoop(std::string listenAddress = {});
  ~AsioLoop() override;
  AsioLoop(const AsioLoop&) = delete;
  AsioLoop& operator=(const AsioLoop&) = delete;

  bool SetLocalPort(uint16_t port) override;
  bool Send(const std::string& host, uint16_t port, std::span<const uint8_t> bytes) override;

  // Runs until SIGINT or SIGTERM; the first tick comes one interval after the
  // start. Until a tick has chosen a port the endpoint binds port 2602.
  void Run(TickHandler onTick, DatagramHandler onDatagram);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korval::kernel
