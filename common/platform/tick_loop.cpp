/*
 * Turns one steady timer into a repeating tick. Schedule arms the timer, the timer's handler posts
 * RunTick, and RunTick settles the grid point, records the missed time, calls the callback and
 * arms the timer again. A signal and Stop both go through End, whose stopped flag the handlers
 * test before they do any work. Run resets this shared state before it arms anything.
 */
#include "common/platform/tick_loop.h"

#include <asio.hpp>
#include <csignal>
#include <optional>

namespace korval::platform {

TickClock::time_point TickDueAt(TickClock::time_point due, TickClock::time_point now,
                                TickClock::duration interval) {
  // The test for a zero interval also keeps the division below from dividing by zero.
  if (now <= due || interval <= TickClock::duration::zero())
    return due;
  // Dividing first drops the remainder: due 1000 ms, now 3500 ms and interval 1000 ms give 1000 +
  // 2 * 1000 = 3000 ms.
  return due + (now - due) / interval * interval;
}

TickClock::time_point NextTickDue(TickClock::time_point due, TickClock::time_point now,
                                  TickClock::duration interval) {
  const auto next = due + interval;
  return next > now ? next : TickDueAt(next, now, interval);
}

TickClock::duration MissedBetween(TickClock::time_point lastDue, TickClock::time_point due,
                                  TickClock::duration interval) {
  // Ticks run for 1000 ms and 4000 ms at an interval of 1000 ms leave 2000 ms, two missed ticks.
  const auto gap = due - lastDue - interval;
  return gap > TickClock::duration::zero() ? gap : TickClock::duration::zero();
}

struct TickLoop::Impl {
  Impl(asio::io_context& context, TickClock::duration every)
      : io(context), timer(context), signals(context, SIGTERM, SIGINT), interval(every) {}

  asio::io_context& io;
  asio::steady_timer timer;
  asio::signal_set signals;
  TickClock::duration interval;
  std::function<void()> tick;
  bool stopped = false;
  int endedBy = 0;
  std::optional<TickClock::time_point> lastDue;
  TickClock::duration missed{};

  void Schedule(TickClock::time_point due) {
    timer.expires_at(due);
    timer.async_wait([this](const asio::error_code& error) {
      if (error || stopped)
        return;
      // A signal that came while the last tick ran can wake the loop together
      // with this timer, and then its handler is queued behind the timer's.
      // Running the tick from the back of the queue lets that stop be seen
      // first, so no tick starts after it.
      asio::post(io, [this] { RunTick(); });
    });
  }

  void RunTick() {
    if (stopped)
      return;
    // The clock is read here, not when the timer fired, since other handlers may have run before
    // the posted call.
    const auto due = TickDueAt(timer.expiry(), TickClock::now(), interval);
    missed = lastDue ? MissedBetween(*lastDue, due, interval) : TickClock::duration::zero();
    lastDue = due;
    tick();
    // The callback may have called Stop; arming the timer then would undo its cancel.
    if (!stopped)
      Schedule(NextTickDue(due, TickClock::now(), interval));
  }

  void End() {
    // Cancelling cannot recall a handler that is already queued, so the flag turns such a handler
    // away.
    stopped = true;
    asio::error_code ignored;
    timer.cancel();
    signals.cancel(ignored);
    io.stop();
  }
};

TickLoop::TickLoop(asio::io_context& io, TickClock::duration interval)
    : impl_(std::make_unique<Impl>(io, interval)) {}

TickLoop::TickLoop(TickClock::duration interval)
    : ownIo_(std::make_unique<asio::io_context>()),
      impl_(std::make_unique<Impl>(*ownIo_, interval)) {}

TickLoop::~TickLoop() = default;

int TickLoop::Run(std::function<void()> tick) {
  impl_->tick = std::move(tick);
  impl_->stopped = false;
  impl_->endedBy = 0;
  impl_->lastDue.reset();
  impl_->missed = {};
  impl_->signals.async_wait([this](const asio::error_code& error, int signal) {
    if (error)
      return;
    impl_->endedBy = signal;
    impl_->End();
  });
  impl_->Schedule(TickClock::now() + impl_->interval);
  // After io.stop() the context stays stopped, and run() would return at once without this.
  impl_->io.restart();
  impl_->io.run();
  return impl_->endedBy;
}

void TickLoop::Stop() {
  impl_->End();
}

TickClock::duration TickLoop::Missed() const {
  return impl_->missed;
}

int RunTicks(std::function<void()> tick, TickClock::duration interval) {
  TickLoop loop(interval);
  return loop.Run(std::move(tick));
}

}  // namespace korval::platform
