#include "common/platform/tick_loop.h"

#include <asio.hpp>
#include <csignal>
#include <cstdint>

namespace korval::platform {

TickClock::time_point TickDueAt(TickClock::time_point due, TickClock::time_point now,
                                TickClock::duration interval) {
  if (now <= due || interval <= TickClock::duration::zero())
    return due;
  return due + (now - due) / interval * interval;
}

TickClock::time_point NextTickDue(TickClock::time_point due, TickClock::time_point now,
                                  TickClock::duration interval) {
  const auto next = due + interval;
  return next > now ? next : TickDueAt(next, now, interval);
}

// Two timers take turns, each set for the grid point after the other's: when
// one fires, the other is already the earliest, so Asio moves its timerfd
// straight to that one, and setting the first again for the point after
// changes nothing there. One timer alone would be set twice a tick (to "none
// left" when it fires, then to the next tick when it is set again).
struct TickLoop::Impl {
  Impl(asio::io_context& context, TickClock::duration every)
      : io(context), timers{asio::steady_timer(context), asio::steady_timer(context)},
        signals(context, SIGTERM, SIGINT), interval(every) {}

  asio::io_context& io;
  asio::steady_timer timers[2];
  TickClock::time_point due[2];
  // Which setting of a timer a firing belongs to: one that was already on its
  // way when the timer was set again is dropped.
  uint64_t setting[2] = {0, 0};
  asio::signal_set signals;
  TickClock::duration interval;
  std::function<void()> tick;
  bool stopped = false;
  int endedBy = 0;

  void Set(int which, TickClock::time_point at) {
    due[which] = at;
    const uint64_t mine = ++setting[which];
    timers[which].expires_at(at);
    timers[which].async_wait([this, which, mine](const asio::error_code& error) {
      if (error || stopped || setting[which] != mine)
        return;
      Fired(which);
    });
  }

  void Fired(int which) {
    const auto ranFor = TickDueAt(due[which], TickClock::now(), interval);
    tick();
    if (stopped)
      return;
    const auto next = NextTickDue(ranFor, TickClock::now(), interval);
    const int other = 1 - which;
    // On time the other is set for next already; after a late tick it is
    // set again, so that only one late tick runs.
    if (due[other] != next)
      Set(other, next);
    Set(which, next + interval);
  }

  void End() {
    stopped = true;
    asio::error_code ignored;
    for (asio::steady_timer& timer : timers)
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
  impl_->signals.async_wait([this](const asio::error_code& error, int signal) {
    if (error)
      return;
    impl_->endedBy = signal;
    impl_->End();
  });
  const auto first = TickClock::now() + impl_->interval;
  impl_->Set(0, first);
  impl_->Set(1, first + impl_->interval);
  impl_->io.restart();
  impl_->io.run();
  return impl_->endedBy;
}

void TickLoop::Stop() {
  impl_->End();
}

int RunTicks(std::function<void()> tick, TickClock::duration interval) {
  TickLoop loop(interval);
  return loop.Run(std::move(tick));
}

}  // namespace korval::platform
