// "/INSTALL" and "/UNINSTALL": the service's registration with systemd. The
// unit runs the service as the system user korval, never as root: the kernels
// it starts decode datagrams from the network.
#pragma once

#include <string>

#include "common/platform/systemd.h"
#include "common/platform/program_names.h"

namespace korval::service {

// The unit file of the service, named as systemd names a service unit.
inline const std::string kUnitName = std::string(kServiceName) + ".service";
inline constexpr const char* kServiceAccount = "korval";

struct InstallTarget {
  std::string unitFolder;     // systemd's folder for the administrator's units, ends with "/"
  std::string programPath;    // the running program file, as ExecStart
  std::string programFolder;  // where "UserPath.dat" goes, ends with "/"
  std::string dataRoot;       // written into "UserPath.dat"
  char listSeparator = ',';
  bool createAccount = false;  // create user and group korval when missing (needs root)
  // The key file beside which the key pair of the stored passwords is made
  // when missing (common/platform/secret.h), its private half the service user's;
  // empty: none is made.
  std::string secretKeyPath;
};

// The unit file: empty when the program path cannot be written into one.
std::string UnitFileText(const std::string& programPath);

// Each gives empty on success, else what failed with the system's error text.
std::string InstallService(platform::Systemd& systemd, const InstallTarget& target);
std::string UninstallService(platform::Systemd& systemd, const InstallTarget& target);

// Creates the system group and user korval when missing (groupadd, useradd).
std::string EnsureServiceAccount();

}  // namespace korval::service
