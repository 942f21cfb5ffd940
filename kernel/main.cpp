// KORVALcore [group port]: the monitoring kernel of one group of UPS devices.
#include <clocale>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/platform/platform.h"
#include "common/platform/report.h"
#include "kernel/asio_udp.h"
#include "kernel/core.h"

int main(int argc, char** argv) {
  using namespace korval;
  std::setlocale(LC_ALL, "");
  platform::OpenReport("KORVALcore");
  SystemClock clock;
  kernel::AsioLoop loop;
  kernel::KORVALcore core(clock, loop, platform::ProgramFolder(),
                          std::vector<std::string>(argv + 1, argv + argc),
                          platform::SystemLanguageId(),
                          [](std::string_view message) { platform::ReportError(message); });
  core.FormCreate();
  loop.Run([&core] { core.Timer1Timer(); },
           [&core](std::span<const uint8_t> datagram, const std::string& sender) {
             core.NMUDP1DataReceived(datagram, sender);
           });
  return 0;
}
