// SvcKeeper Start|Stop|Exit|Restare|Down: installs, starts, stops, restarts or
// removes the service KORVALdeskService, in a few ticks of one second.
#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/platform/platform.h"
#include "svcctl/svc_keeper.h"
#include "common/service_control/systemd_control.h"

int main(int argc, char** argv) {
  using namespace korval;
  svcctl::SvcKeeper keeper(platform::ProgramFolder(),
                           std::vector<std::string>(argv + 1, argv + argc),
                           svcctl::SystemServiceControl(), svcctl::SystemProcesses());
  asio::io_context io;
  asio::steady_timer timer(io);
  constexpr auto kInterval = std::chrono::milliseconds(1000);
  // Tick 0 one interval after the start. A tick that blocks (a start or stop
  // that waits) delays the ticks after it, which never come in a burst.
  std::function<void(const asio::error_code&)> onTick = [&](const asio::error_code& error) {
    if (error)
      return;
    keeper.Timer1Timer();
    if (keeper.Terminated())
      return;
    const auto now = asio::steady_timer::clock_type::now();
    timer.expires_at(std::max(timer.expiry() + kInterval, now));
    timer.async_wait(onTick);
  };
  timer.expires_after(kInterval);
  timer.async_wait(onTick);
  io.run();
  return 0;
}
