// KORVALcore [group port]: the monitoring kernel of one group of UPS devices.
#include <clocale>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/platform/platform.h"
#include "common/platform/report.h"
#include "common/platform/program_names.h"
#include "common/formats/system_settings.h"
#include "kernel/asio_udp.h"
#include "kernel/core.h"

int main(int argc, char** argv) {
  using namespace korval;
  std::setlocale(LC_ALL, "");
  platform::OpenReport(kKernelProgram);
  // The switches that open the kernel to more senders live in the machine's
  // own settings file, which no member of the data root's group can change.
  const SystemSettings system = LoadSystemSettings();
  if (!system.refusal.empty())
    platform::ReportError(system.refusal);
  const kernel::SenderRulesResult rules = kernel::ReadSenderRules(system.ini);
  for (const std::string& problem : rules.problems)
    platform::ReportError(problem);
  SystemClock clock;
  kernel::AsioLoop loop(rules.rules.listenAddress);
  kernel::KORVALcore core(
      clock, loop, platform::ProgramFolder(), std::vector<std::string>(argv + 1, argv + argc),
      platform::SystemLanguageId(),
      [](std::string_view message) { platform::ReportError(message); }, rules.rules);
  core.FormCreate();
  loop.Run(
      [&core](std::chrono::steady_clock::duration missed) {
        core.TicksMissed(missed);
        core.Timer1Timer();
      },
           [&core](std::span<const uint8_t> datagram, const std::string& sender, uint16_t port) {
             core.NMUDP1DataReceived(datagram, sender, port);
           });
  return 0;
}
