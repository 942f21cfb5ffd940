/*
 * Runs the kernel's UDP traffic and its ticks on one io_context. One socket both sends and
 * receives, so replies come back to the port that the requests left from. A socket is open only
 * while it is bound; a closed one means that wantedPort is still to be had, and both the ticks and
 * Send try it again.
 */
#include "kernel/asio_udp.h"

#include <asio.hpp>

#include "common/platform/tick_loop.h"
#include "kernel/decoder.h"

namespace korval::kernel {

struct AsioLoop::Impl {
  // The kernel runs its loop on one thread and touches it from no other, so
  // Asio need take no lock around its queues.
  asio::io_context io{ASIO_CONCURRENCY_HINT_UNSAFE};
  // The socket and ticks are built on io, so they must stay declared after it.
  asio::ip::udp::socket socket{io};
  platform::TickLoop ticks{io};
  std::string listenAddress;
  uint16_t wantedPort = kDefaultLocalPort;
  bool receiving = false;
  std::array<uint8_t, kMaxReplySize> buffer{};
  asio::ip::udp::endpoint sender;
  TickHandler onTick;
  DatagramHandler onDatagram;

  bool Bind(uint16_t port) {
    // Stored before anything can fail, so that EnsureBound retries the port last asked for. Each
    // failure below leaves the socket closed, which is what EnsureBound looks for.
    wantedPort = port;
    asio::error_code error;
    if (socket.is_open())
      socket.close(error);
    receiving = false;
    asio::ip::address_v4 local = asio::ip::address_v4::any();
    if (!listenAddress.empty()) {
      if (!IsDottedIPv4(listenAddress))
        return false;
      local = asio::ip::make_address_v4(listenAddress, error);
      if (error)
        return false;
    }
    socket.open(asio::ip::udp::v4(), error);
    if (!error)
      socket.bind(asio::ip::udp::endpoint(local, port), error);
    if (error) {
      socket.close(error);
      return false;
    }
    StartReceive();
    return true;
  }

  // A port that could not be bound is tried again after each tick.
  void EnsureBound() {
    if (!socket.is_open())
      Bind(wantedPort);
  }

  // Keeps at most one receive started from here and does nothing until Run has set onDatagram, so
  // a port bound earlier does not listen yet.
  void StartReceive() {
    if (!onDatagram || receiving || !socket.is_open())
      return;
    receiving = true;
    socket.async_receive_from(asio::buffer(buffer), sender,
                              [this](const asio::error_code& error, size_t size) {
                                receiving = false;
                                if (error == asio::error::operation_aborted)
                                  return;
                                if (!error && sender.address().is_v4()) {
                                  // The span points into buffer, which the next receive
                                  // overwrites, so a handler must copy what it wants to keep.
                                  onDatagram(std::span<const uint8_t>(buffer.data(), size),
                                             sender.address().to_v4().to_string(), sender.port());
                                }
                                // Errors other than an abort also get here, so one failed receive
                                // does not end listening.
                                StartReceive();
                              });
  }
};

AsioLoop::AsioLoop(std::string listenAddress) : impl_(std::make_unique<Impl>()) {
  impl_->listenAddress = std::move(listenAddress);
}
AsioLoop::~AsioLoop() = default;

bool AsioLoop::SetLocalPort(uint16_t port) {
  return impl_->Bind(port);
}

// An invalid host is refused before the socket is touched. True means that the whole datagram was
// handed to the system, not that it arrived.
bool AsioLoop::Send(const std::string& host, uint16_t port, std::span<const uint8_t> bytes) {
  if (!IsDottedIPv4(host))
    return false;
  asio::error_code error;
  const asio::ip::address_v4 address = asio::ip::make_address_v4(host, error);
  if (error)
    return false;
  impl_->EnsureBound();
  if (!impl_->socket.is_open())
    return false;
  const size_t sent = impl_->socket.send_to(asio::buffer(bytes.data(), bytes.size()),
                                            asio::ip::udp::endpoint(address, port), 0, error);
  return !error && sent == bytes.size();
}

void AsioLoop::Run(TickHandler onTick, DatagramHandler onDatagram) {
  // Both handlers must be in place before StartReceive, which returns at once without onDatagram.
  impl_->onTick = std::move(onTick);
  impl_->onDatagram = std::move(onDatagram);
  impl_->StartReceive();
  impl_->ticks.Run([this] {
    impl_->onTick(impl_->ticks.Missed());
    impl_->EnsureBound();
  });
}

}  // namespace korval::kernel
