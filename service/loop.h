// The service's event loop: one thread, the suite's one-second tick loop
// (common/platform/tick_loop.h) whose handler is the tick, a notice of every
// append to the event journal (inotify), a notice when a child ended
// (SIGCHLD), and SIGTERM (systemd's stop) or SIGINT ending the loop between
// handlers. Asio stays inside loop.cpp.
#pragma once

#include <functional>
#include <string>

namespace korval::service {

struct LoopHandlers {
  std::function<void()> tick;
  // Something in the journal folder changed (an append, a new month file).
  std::function<void()> journalChanged;
  std::function<void()> childEnded;
  std::string dataRoot;       // ends with "/"
  std::string journalFolder;  // the folder name below the data root
};

// Runs until SIGTERM or SIGINT; the first tick comes one interval after the start.
void RunTicks(const LoopHandlers& handlers);

}  // namespace korval::service
