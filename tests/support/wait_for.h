// Waiting in a test for something that another process or thread does: the
// condition is polled until it holds or the time is up.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace korval::testing {

// Polls ready every poll until it holds or timeout has passed; the result is
// its last answer, asked once more at the end.
inline bool WaitFor(const std::function<bool()>& ready,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5),
                    std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ready())
      return true;
    std::this_thread::sleep_for(poll);
  }
  return ready();
}

}  // namespace korval::testing
