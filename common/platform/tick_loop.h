// The one-second tick of the headless programs (the kernel, the service,
// SvcKeeper): one thread, one Asio io_context, a steady timer on a grid of
// whole intervals from the start, and SIGTERM (systemd's stop, the service
// ending its kernels) or SIGINT ending the loop between two handlers.
//
// Catch-up: a tick that comes late (its handler or one before it overran, or
// the process was stopped) runs once, at once, never in a burst; the tick
// after it keeps the grid. The tick can ask how many whole intervals were
// missed before it (Missed), which is the time the program was away.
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

// The grid point to run a tick for when the timer set for due fires at now:
// due itself, or the last grid point (due + k intervals) not after now.
TickClock::time_point TickDueAt(TickClock::time_point due, TickClock::time_point now,
                                TickClock::duration interval = kTickInterval);

// When the tick after the one run for due comes, its handler having ended at
// now: one interval on when that is still ahead, else the last grid point not
// after now (which is already due, so that late tick runs at once, once).
TickClock::time_point NextTickDue(TickClock::time_point due, TickClock::time_point now,
                                  TickClock::duration interval = kTickInterval);

// The ticks missed between a tick run for lastDue and the next one run for
// due, as a time: due - lastDue - interval, never below zero.
TickClock::duration MissedBetween(TickClock::time_point lastDue, TickClock::time_point due,
                                  TickClock::duration interval = kTickInterval);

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
  // Inside a tick: the time of the whole ticks that did not run between the
  // last tick and this one (its grid point less the last one's, less one
  // interval), because the process was stopped or a handler overran. Zero
  // for the first tick and for a tick on time.
  TickClock::duration Missed() const;

 private:
  struct Impl;
  std::unique_ptr<asio::io_context> ownIo_;
  std::unique_ptr<Impl> impl_;
};

// A loop of its own for a program that has nothing but the tick.
int RunTicks(std::function<void()> tick, TickClock::duration interval = kTickInterval);

}  // namespace korval::platform
