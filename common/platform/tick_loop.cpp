#include "common/platform/tick_loop.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>

namespace korval::platform {

namespace {

// A periodic timerfd on the monotonic clock, first due one interval from now.
int PeriodicTimer(TickClock::duration interval) {
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "timerfd_create");
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count();
  timespec every{};
  every.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  every.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (every.tv_sec == 0 && every.tv_nsec == 0)
    every.tv_nsec = 1;
  const itimerspec period{every, every};
  if (timerfd_settime(fd, 0, &period, nullptr) != 0) {
    const int error = errno;
    close(fd);
    throw std::system_error(error, std::generic_category(), "timerfd_settime");
  }
  return fd;
}

}  // namespace

// The grid is the timerfd's own: the system moves it on by whole intervals
// in its timer interrupt, so the loop never sets a timer itself (on a virtual
// machine each setting is an exit to the host, the dearest call of a tick).
// When it fires, its count of intervals is read (whatever it says, the tick
// runs once) and the wait is taken up again; an interval that passed during
// the tick is then seen at once.
struct TickLoop::Impl {
  Impl(asio::io_context& context, TickClock::duration every)
      : io(context), signals(context, SIGTERM, SIGINT), interval(every) {}

  asio::io_context& io;
  asio::posix::stream_descriptor timer{io};
  asio::signal_set signals;
  TickClock::duration interval;
  std::function<void()> tick;
  bool stopped = false;
  int endedBy = 0;

  void Wait() {
    timer.async_wait(asio::posix::stream_descriptor::wait_read,
                     [this](const asio::error_code& error) {
                       if (error || stopped)
                         return;
                       uint64_t intervals = 0;
                       if (read(timer.native_handle(), &intervals, sizeof intervals) ==
                           static_cast<ssize_t>(sizeof intervals))
                         tick();
                       if (!stopped)
                         Wait();
                     });
  }

  void End() {
    stopped = true;
    asio::error_code ignored;
    timer.cancel(ignored);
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
  asio::error_code ignored;
  impl_->timer.close(ignored);
  impl_->timer.assign(PeriodicTimer(impl_->interval));
  impl_->Wait();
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
