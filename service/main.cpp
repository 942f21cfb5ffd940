// KORVALsvc [/INSTALL | /UNINSTALL] [/SILENT]: the service host. Without a
// switch it runs as the service, which systemd starts.
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/formats/event_journal.h"
#include "common/formats/system_settings.h"
#include "common/formats/userpath.h"
#include "common/platform/platform.h"
#include "common/platform/report.h"
#include "common/platform/systemd.h"
#include "common/platform/program_names.h"
#include "common/platform/secret.h"
#include "service/command_line.h"
#include "service/install.h"
#include "service/loop.h"
#include "service/service.h"

namespace {

using namespace korval;

// Runs one install or removal and turns the outcome into the exit status. The string error carries
// the result throughout: first the reason why the connection failed, then whatever the install or
// uninstall call returns, and empty means success. With both switches set, install wins.
int Register(const service::CommandLine& line) {
  const char* what = line.install ? "install" : "uninstall";
  std::string error;
  auto systemd = platform::Systemd::Connect(&error);
  if (systemd) {
    std::error_code ignored;
    // With the error_code argument a failed read_symlink gives an empty path instead of throwing,
    // so a missing /proc doesn't end the program here. The key path is filled in for root only;
    // other users pass an empty one.
    service::InstallTarget target{platform::SystemUnitFolder(),
                                  std::filesystem::read_symlink("/proc/self/exe", ignored),
                                  platform::ProgramFolder(),
                                  platform::SharedDataFolder(),
                                  platform::ListSeparatorFromLocale(),
                                  geteuid() == 0,
                                  geteuid() == 0 ? DefaultSecretKeyPath() : std::string()};
    error = line.install ? service::InstallService(*systemd, target)
                         : service::UninstallService(*systemd, target);
  } else {
    error = "systemd does not answer: " + error;
  }
  if (!error.empty()) {
    platform::ReportError(std::string(kServiceName) + ": cannot " + what + ": " + error);
    return 1;
  }
  // /SILENT drops only this success line; a failure has already been reported above.
  if (!line.silent)
    std::cout << kServiceName << (line.install ? " installed" : " removed") << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  platform::OpenReport(kServiceProgram);
  const auto line = service::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  // Handled before the systemd check below, so that both switches work from a plain shell.
  if (line.install || line.uninstall)
    return Register(line);

  // systemd gives every process of a unit its INVOCATION_ID.
  if (std::getenv("INVOCATION_ID") == nullptr) {
    platform::ReportError(std::string(kServiceName) +
                          ": not started by systemd; install the service with /INSTALL");
    return 1;
  }
  // Declared before the host, which keeps a reference to it, so it is also destroyed after the
  // host.
  service::PlatformSystem system;
  const ResolvedDataRoot root = ResolveDataRoot(
      DataRootUser::Service, {.programFolder = platform::ProgramFolder(),
                              .sharedDataFolder = platform::SharedDataFolder(),
                              .localeSeparator = platform::ListSeparatorFromLocale()});
  const std::string& dataRoot = root.dataRoot;
  // The folders are filled by position, in the order of ServiceFolders. The nullopt leaves the
  // settings file without an additional trusted owner. The first callback takes errors, the last
  // one the trace.
  service::TKORVALdeskService host(
      system,
      {platform::ProgramFolder(), dataRoot, root.listSeparator.front(), kSystemSettingsPath,
       std::nullopt, platform::SystemLanguageId()},
      [](std::string_view message) { platform::ReportError(message); },
      service::TKORVALdeskService::DefaultClock(),
      [](std::string_view message) { platform::ReportInfo(message); });
  // The callbacks hold host by reference, which is sound because host outlives this call.
  // ChildEnded runs the kernel supervisor and the mail at once, without waiting for the next tick.
  service::RunTicks({[&host] { host.Timer1Timer(); }, [&host] { host.JournalChanged(); },
                     [&host] { host.ChildEnded(); }, dataRoot, kJournalFolderName});
  return 0;
}
