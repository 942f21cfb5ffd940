// KORVALbridge: the UPS devices of every group for NUT clients and Prometheus.
// "KORVALbridge --set-login USER" stores the monitor login (the password is
// read from the first line of standard input) and ends.
#include <clocale>
#include <iostream>
#include <string>

#include "bridge/bridge.h"
#include "common/platform/platform.h"
#include "common/platform/report.h"
#include "common/secret.h"

int main(int argc, char** argv) {
  using namespace korval;
  std::setlocale(LC_ALL, "");
  platform::OpenReport("KORVALbridge");
  const std::string dataRoot = bridge::BridgeDataRoot(platform::ProgramFolder());
  if (argc == 3 && std::string(argv[1]) == "--set-login") {
    std::string password;
    std::getline(std::cin, password);
    const std::string error =
        bridge::StoreMonitorLogin(dataRoot, argv[2], password, DefaultSecretKeyPath());
    if (!error.empty())
      platform::ReportError(error);
    return error.empty() ? 0 : 1;
  }
  if (argc != 1) {
    std::cerr << "usage: KORVALbridge [--set-login USER < password]\n";
    return 2;
  }
  SystemClock clock;
  bridge::KORVALbridge bridge(
      clock, dataRoot, DefaultSecretKeyPath(),
      [](std::string_view message) { platform::ReportError(message); },
      [](std::string_view message) { platform::ReportInfo(message); });
  bridge::WebSetup web =
      bridge::LoadWebSetup(platform::ProgramFolder(), dataRoot, platform::SystemLanguageId());
  for (const std::string& missing : web.files.missing())
    platform::ReportError("the web page is incomplete, a file is missing: " + missing);
  bridge.ServeWeb(std::move(web));
  if (!bridge.FormCreate())
    return 1;
  bridge.Run();
  return 0;
}
