// KORVALbridge: the UPS devices of every group for NUT clients and Prometheus.
// "KORVALbridge --set-login USER" stores the monitor login (the password is
// read from the first line of standard input) and ends; "KORVALbridge
// --hash-password" prints the hash of the password on the first line of
// standard input for [Bridge] "HttpPasswordHash" and ends.
#include <clocale>
#include <iostream>
#include <string>

#include "bridge/bridge.h"
#include "bridge/http_access.h"
#include "common/platform/platform.h"
#include "common/platform/report.h"
#include "common/platform/secret.h"

int main(int argc, char** argv) {
  using namespace korval;
  std::setlocale(LC_ALL, "");
  platform::OpenReport("KORVALbridge");
  const ResolvedDataRoot root = bridge::BridgeDataRoot(platform::ProgramFolder());
  const std::string& dataRoot = root.dataRoot;
  if (argc == 3 && std::string(argv[1]) == "--set-login") {
    std::string password;
    std::getline(std::cin, password);
    const std::string error =
        bridge::StoreMonitorLogin(dataRoot, argv[2], password, DefaultSecretKeyPath());
    if (!error.empty())
      platform::ReportError(error);
    return error.empty() ? 0 : 1;
  }
  if (argc == 2 && std::string(argv[1]) == "--hash-password") {
    std::string password;
    std::getline(std::cin, password);
    const std::string hash = bridge::HashPassword(password);
    if (hash.empty()) {
      std::cerr << "KORVALbridge: the system cannot make a password hash\n";
      return 1;
    }
    std::cout << hash << "\n";
    return 0;
  }
  if (argc != 1) {
    std::cerr << "usage: KORVALbridge [--set-login USER < password | --hash-password < password]\n";
    return 2;
  }
  SystemClock clock;
  bridge::KORVALbridge bridge(
      clock, dataRoot, DefaultSecretKeyPath(),
      [](std::string_view message) { platform::ReportError(message); },
      [](std::string_view message) { platform::ReportInfo(message); });
  bridge::WebSetup web =
      bridge::LoadWebSetup(platform::ProgramFolder(), dataRoot, root.listSeparator,
                           platform::SystemLanguageId());
  for (const std::string& missing : web.files.missing())
    platform::ReportError("the web page is incomplete, a file is missing: " + missing);
  bridge.ServeWeb(std::move(web));
  if (!bridge.FormCreate())
    return 1;
  bridge.Run();
  return 0;
}
