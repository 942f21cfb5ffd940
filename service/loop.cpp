#include "service/loop.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <asio.hpp>
#include <csignal>

#include "common/platform/tick_loop.h"

namespace korval::service {
namespace {

// Watches the data root for the journal folder to appear and the journal
// folder for appends and new files. Without inotify the tick still reads the
// journal every second.
class JournalWatch {
 public:
  JournalWatch(asio::io_context& io, const LoopHandlers& handlers)
      : handlers_(handlers), descriptor_(io) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
      return;
    descriptor_.assign(fd);
    rootWatch_ = inotify_add_watch(fd, handlers_.dataRoot.c_str(),
                                   IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    WatchJournal();
    Wait();
  }

  // Called every tick: the journal folder may have come since.
  void WatchJournal() {
    if (!descriptor_.is_open() || journalWatch_ >= 0)
      return;
    const std::string folder = handlers_.dataRoot + handlers_.journalFolder;
    journalWatch_ = inotify_add_watch(descriptor_.native_handle(), folder.c_str(),
                                      IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    if (journalWatch_ >= 0 && handlers_.journalChanged)
      handlers_.journalChanged();
  }

 private:
  void Wait() {
    descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [this](const asio::error_code& error) {
                             if (error)
                               return;
                             Drain();
                             Wait();
                           });
  }

  void Drain() {
    alignas(inotify_event) char buffer[16384];
    bool changed = false;
    for (;;) {
      const ssize_t n = read(descriptor_.native_handle(), buffer, sizeof buffer);
      if (n <= 0)
        break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->wd == journalWatch_) {
          changed = true;
          if (event->mask & IN_IGNORED)
            journalWatch_ = -1;  // the folder went; watched again once it is back
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    WatchJournal();
    if (changed && handlers_.journalChanged)
      handlers_.journalChanged();
  }

  const LoopHandlers& handlers_;
  asio::posix::stream_descriptor descriptor_;
  int rootWatch_ = -1;
  int journalWatch_ = -1;
};

void WaitForChildren(asio::signal_set& children, const std::function<void()>& childEnded) {
  children.async_wait([&children, &childEnded](const asio::error_code& error, int) {
    if (error)
      return;
    if (childEnded)
      childEnded();
    WaitForChildren(children, childEnded);
  });
}

}  // namespace

void RunTicks(const LoopHandlers& handlers) {
  asio::io_context io;
  // The suite's tick loop: the one-second grid, one late tick at once after
  // one that ran long (kernel starts), SIGTERM and SIGINT between handlers.
  platform::TickLoop ticks(io);
  asio::signal_set children(io, SIGCHLD);
  WaitForChildren(children, handlers.childEnded);
  JournalWatch watch(io, handlers);
  ticks.Run([&] {
    handlers.tick();
    watch.WatchJournal();
  });
}

}  // namespace korval::service
