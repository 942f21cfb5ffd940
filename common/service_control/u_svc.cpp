// The service operations. The manager and the service are opened for each
// operation and closed (their objects destroyed) before it returns.
#include "common/service_control/u_svc.h"

namespace korval::service_control {
namespace {

// The manager of the local computer; nullptr for a remote one or when it
// cannot be reached.
std::unique_ptr<ServiceControlManager> OpenManager(const std::string& machineName,
                                                   const ServiceControl& control) {
  if (!machineName.empty() || !control.openManager)
    return nullptr;
  return control.openManager();
}

// The wait of a start or a stop: while the state is not the awaited one,
// remember the check point, sleep for the wait hint and query again; the
// wait ends when a query fails, when the check point goes down or when the
// service's own time-out and the margin have passed. The result is whether
// the last status read shows the awaited state.
bool WaitForState(ServiceHandle& service, ServiceStatus status, uint32_t awaited,
                  std::chrono::milliseconds timeout, const ServiceControl& control) {
  if (timeout <= std::chrono::milliseconds::zero())
    timeout = kDefaultServiceTimeout;
  const SteadyTime deadline = control.clock.Monotonic() + timeout + kWaitMargin;
  while (status.currentState != awaited) {
    if (control.clock.Monotonic() >= deadline)
      break;
    const uint32_t oldCheckPoint = status.checkPoint;
    control.sleeper.Sleep(std::chrono::milliseconds(status.waitHint));
    const std::optional<ServiceStatus> next = service.Query();
    if (!next)
      break;
    status = *next;
    if (status.checkPoint < oldCheckPoint)
      break;
  }
  return status.currentState == awaited;
}

}  // namespace

uint32_t ServiceState(const std::string& machineName, const std::string& serviceName,
                      const ServiceControl& control) {
  const auto manager = OpenManager(machineName, control);
  if (!manager)
    return 0;
  const auto service = manager->OpenService(serviceName);
  if (!service)
    return 0;
  const std::optional<ServiceStatus> status = service->Query();
  return status ? status->currentState : 0;
}

bool StartServiceAndWait(const std::string& machineName, const std::string& serviceName,
                         const ServiceControl& control) {
  const auto manager = OpenManager(machineName, control);
  if (!manager)
    return false;
  const auto service = manager->OpenService(serviceName);
  if (!service || !service->Start())
    return false;
  const std::optional<ServiceStatus> status = service->Query();
  if (!status)
    return false;
  return WaitForState(*service, *status, SERVICE_RUNNING, service->StartTimeout(), control);
}

bool StopServiceAndWait(const std::string& machineName, const std::string& serviceName,
                        const ServiceControl& control) {
  const auto manager = OpenManager(machineName, control);
  if (!manager)
    return false;
  const auto service = manager->OpenService(serviceName);
  if (!service || !service->Stop())
    return false;
  const std::optional<ServiceStatus> status = service->Query();
  if (!status)
    return false;
  return WaitForState(*service, *status, SERVICE_STOPPED, service->StopTimeout(), control);
}

std::string ServiceKeyName(const std::string& machineName, const std::string& displayName,
                           const ServiceControl& control) {
  const auto manager = OpenManager(machineName, control);
  return manager ? manager->KeyName(displayName) : std::string();
}

}  // namespace korval::service_control
