// u_svc: the service manager's four operations on the service control
// manager: a service's state, a start and a stop that wait until the service
// runs or has stopped, and the key name of a service from its display name.
// None of them reports anything; every failure gives the neutral result
// (0, false, an empty string).
//
// They work over ServiceControlManager, the seam to the platform's manager
// (systemd on Linux, systemd_control.h), so that tests script the statuses
// that a service goes through; the clock and the sleeper of the wait loops
// come in the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/base/clock.h"

namespace korval::service_control {

// Current states of the service control manager.
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;

struct ServiceStatus {
  uint32_t currentState = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;  // milliseconds
};

// One opened service.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  // nullopt when the query fails.
  virtual std::optional<ServiceStatus> Query() = 0;
  // The start or stop request; false when the manager refuses it.
  virtual bool Start() = 0;
  virtual bool Stop() = 0;
  // How long the service may take to start or to stop by its own settings;
  // zero when it sets no limit.
  virtual std::chrono::milliseconds StartTimeout() = 0;
  virtual std::chrono::milliseconds StopTimeout() = 0;
};

// The opened service control manager of the local computer.
class ServiceControlManager {
 public:
  virtual ~ServiceControlManager() = default;
  // nullptr when there is no such service.
  virtual std::unique_ptr<ServiceHandle> OpenService(const std::string& serviceName) = 0;
  // The key name of the service with that display name, empty when none.
  virtual std::string KeyName(const std::string& displayName) = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// What the operations run over: a way to open the manager (nullptr when it
// cannot be reached), the clock that bounds the waits and the sleeper.
struct ServiceControl {
  std::function<std::unique_ptr<ServiceControlManager>()> openManager;
  const Clock& clock;
  Sleeper& sleeper;
};

// The waits end at the latest this long after the service's own time-out
// (kDefaultServiceTimeout for a service that sets none).
inline constexpr std::chrono::milliseconds kWaitMargin{5000};
inline constexpr std::chrono::milliseconds kDefaultServiceTimeout{90000};

// The current state (1 to 7), or 0 when the manager or the service cannot be
// opened or queried. A machine name other than empty (a remote computer) gives 0.
uint32_t ServiceState(const std::string& machineName, const std::string& serviceName,
                      const ServiceControl& control);
// True when the service was last seen running.
bool StartServiceAndWait(const std::string& machineName, const std::string& serviceName,
                         const ServiceControl& control);
// True when the service was last seen stopped.
bool StopServiceAndWait(const std::string& machineName, const std::string& serviceName,
                        const ServiceControl& control);
// The service's key name, or an empty string.
std::string ServiceKeyName(const std::string& machineName, const std::string& displayName,
                           const ServiceControl& control);

}  // namespace korval::service_control
