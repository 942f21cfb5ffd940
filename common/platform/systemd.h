// The service control manager of the suite: systemd, reached over its D-Bus
// API on the system bus (sd-bus). The service host installs and removes its
// unit through it; the service manager queries, starts and stops the unit.
// DBUS_SYSTEM_BUS_ADDRESS points it at another systemd (the tests boot one in
// a container).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korval::platform {

// Result of one call: empty error means success; otherwise the system's
// error text (for example "Unit KORVALdeskService.service not found.").
struct SystemdResult {
  std::string error;
  bool ok() const { return error.empty(); }
};

struct UnitStatus {
  bool known = false;       // systemd knows a unit file (or a loaded unit) of that name
  std::string activeState;  // "active", "inactive", "failed", "activating", ...
  std::string subState;
  std::string jobType;  // the queued job for the unit ("start", "stop"), empty when none
  uint32_t mainPid = 0;
  std::chrono::microseconds startTimeout{0};  // TimeoutStartUSec of the unit
  std::chrono::microseconds stopTimeout{0};   // TimeoutStopUSec
};

class Systemd {
 public:
  // Connects to the system bus; nullptr and error filled when no systemd
  // answers there.
  static std::unique_ptr<Systemd> Connect(std::string* error);
  virtual ~Systemd() = default;

  virtual SystemdResult Reload() = 0;  // daemon-reload
  virtual SystemdResult EnableUnitFiles(const std::vector<std::string>& units) = 0;
  virtual SystemdResult DisableUnitFiles(const std::vector<std::string>& units) = 0;
  virtual SystemdResult StartUnit(const std::string& unit) = 0;  // mode "replace"
  virtual SystemdResult StopUnit(const std::string& unit) = 0;
  virtual UnitStatus Status(const std::string& unit) = 0;
  // Names of units (loaded ones and unit files) whose Description equals description.
  virtual std::vector<std::string> UnitsByDescription(const std::string& description) = 0;
};

// Where unit files of the administrator live: /etc/systemd/system/ (ends with "/").
std::string SystemUnitFolder();

}  // namespace korval::platform
