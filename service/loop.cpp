#include "service/loop.h"

#include <asio.hpp>
#include <chrono>
#include <csignal>

namespace korval::service {
namespace {

constexpr std::chrono::milliseconds kTickInterval{1000};

void Schedule(asio::steady_timer& timer, const std::function<void()>& tick) {
  timer.async_wait([&timer, &tick](const asio::error_code& error) {
    if (error)
      return;
    tick();
    // A tick that ran long (kernel starts) is not made up for.
    const auto now = asio::steady_timer::clock_type::now();
    auto next = timer.expiry() + kTickInterval;
    if (next < now)
      next = now + kTickInterval;
    timer.expires_at(next);
    Schedule(timer, tick);
  });
}

}  // namespace

void RunTicks(const std::function<void()>& tick) {
  asio::io_context io;
  asio::steady_timer timer(io, kTickInterval);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&io](const asio::error_code&, int) { io.stop(); });
  Schedule(timer, tick);
  io.run();
}

}  // namespace korval::service
