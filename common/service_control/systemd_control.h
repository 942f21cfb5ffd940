// The service control manager on Linux: systemd. A service name is the unit
// "<name>.service"; systemd's unit states and jobs are mapped onto the
// manager's states, check points and wait hints (see SystemdService).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/platform/systemd.h"
#include "common/service_control/u_svc.h"

namespace korval::service_control {

// The state number of a unit's ActiveState: "active" 4, "inactive" and
// "failed" 1, "activating" and "reloading" 2, "deactivating" 3; 0 for any other.
uint32_t StateOfActiveState(const std::string& activeState);

// Every status read has a wait hint of 100 ms.
inline constexpr uint32_t kSystemdWaitHint = 100;

// One unit. After a start or stop request the check point counts the status
// reads, from 1, while the job that systemd queued for the request has not
// ended (the first read after the request counts as 1 in any case); once the
// job has ended without the awaited state the check point is 0, so a start
// that fails ends the wait at the next read. Without a request it is 0.
class SystemdService final : public ServiceHandle {
 public:
  SystemdService(platform::Systemd& systemd, std::string unit)
      : systemd_(systemd), unit_(std::move(unit)) {}
  std::optional<ServiceStatus> Query() override;
  bool Start() override;
  bool Stop() override;
  std::chrono::milliseconds StartTimeout() override;
  std::chrono::milliseconds StopTimeout() override;

 private:
  platform::Systemd& systemd_;
  std::string unit_;
  uint32_t awaited_ = 0;  // the state a request waits for; 0 without a request
  uint32_t checkPoint_ = 0;
};

class SystemdServiceManager final : public ServiceControlManager {
 public:
  explicit SystemdServiceManager(std::unique_ptr<platform::Systemd> systemd)
      : systemd_(std::move(systemd)) {}
  // The unit of the service, when systemd knows its unit file (or a loaded
  // unit of that name).
  std::unique_ptr<ServiceHandle> OpenService(const std::string& serviceName) override;
  // The first service unit (loaded ones first, then unit files) whose
  // description is the display name, without ".service".
  std::string KeyName(const std::string& displayName) override;

 private:
  std::unique_ptr<platform::Systemd> systemd_;
};

// The real control: systemd on the system bus, the system clock and real sleeps.
const ServiceControl& SystemServiceControl();

}  // namespace korval::service_control
