// The service's event loop: one thread, a steady 1000 ms timer whose handler
// is the tick, and SIGTERM (systemd's stop) or SIGINT ending the loop between
// ticks. Asio stays inside loop.cpp.
#pragma once

#include <functional>

namespace korval::service {

// Runs until SIGTERM or SIGINT; the first tick comes one interval after the start.
void RunTicks(const std::function<void()>& tick);

}  // namespace korval::service
