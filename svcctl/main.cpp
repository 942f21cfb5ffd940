// SvcKeeper Start|Stop|Exit|Restare|Down: installs, starts, stops, restarts or
// removes the service KORVALdeskService, in a few ticks of one second.
#include <string>
#include <vector>

#include "common/platform/platform.h"
#include "common/platform/tick_loop.h"
#include "common/service_control/systemd_control.h"
#include "svcctl/svc_keeper.h"

int main(int argc, char** argv) {
  using namespace korval;
  svcctl::SvcKeeper keeper(platform::ProgramFolder(),
                           std::vector<std::string>(argv + 1, argv + argc),
                           service_control::SystemServiceControl(), svcctl::SystemProcesses());
  // Tick 0 one interval after the start. A tick that blocks (a start or stop
  // that waits) is followed by one late tick, never a burst. SIGTERM or
  // SIGINT ends SvcKeeper between two ticks, as a finished command word does.
  platform::TickLoop loop;
  const int signal = loop.Run([&] {
    keeper.Timer1Timer();
    if (keeper.Terminated())
      loop.Stop();
  });
  return signal == 0 ? 0 : 1;  // a signal ended it before its word was done
}
