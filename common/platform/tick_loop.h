// The one-second tick of the headless programs (the kernel, the service,
// SvcKeeper): one thread, one Asio io_context, a periodic timer on a grid of
// whole intervals of the monotonic clock from the start, and SIGTERM
// (systemd's stop, the service ending its kernels) or SIGINT ending the loop
// between two handlers.
//
// Catch-up: a tick that comes late (its handler or one before it overran, or
// the process was stopped) runs once, at once, never in a burst; the tick
// after it keeps the grid.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace asio {
class io_context;
}

namespace korval::platform {

using TickClock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kTickInterval{1000};

class TickLoop {
 public:
  // The loop runs on io, which other handlers (sockets) may share.
  explicit TickLoop(asio::io_context& io, TickClock::duration interval = kTickInterval);
  // The loop runs on an io_context of its own.
  explicit TickLoop(TickClock::duration interval = kTickInterval);
  ~TickLoop();
  TickLoop(const TickLoop&) = delete;
  TickLoop& operator=(const TickLoop&) = delete;

  // Runs io until SIGTERM, SIGINT or Stop(); the first tick comes one
  // interval after the call. Returns the signal that ended it, 0 for Stop().
  int Run(std::function<void()> tick);
  // Ends Run after the handler now running; the next tick does not come.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<asio::io_context> ownIo_;
  std::unique_ptr<Impl> impl_;
};

// A loop of its own for a program that has nothing but the tick.
int RunTicks(std::function<void()> tick, TickClock::duration interval = kTickInterval);

}  // namespace korval::platform
