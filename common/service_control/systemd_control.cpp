/*
 * Puts systemd units behind an interface in the style of the Windows service manager, with its
 * state codes and check points. The manager finds a unit by name or description and hands out a
 * handle for it. Start and Stop only request the change and note the awaited state; later calls of
 * Query show whether it is progressing.
 */
#include "common/service_control/systemd_control.h"

#include <thread>

namespace korval::service_control {
namespace {

constexpr std::string_view kServiceSuffix = ".service";

std::chrono::milliseconds ToMilliseconds(std::chrono::microseconds limit) {
  // systemd gives "infinity" as the largest value: no limit of its own.
  // (UINT64_MAX, which reads as -1 here).
  if (limit.count() <= 0 || limit == std::chrono::microseconds::max())
    return std::chrono::milliseconds::zero();
  // Fractions are cut off: 1,500 microseconds become 1 millisecond.
  return std::chrono::duration_cast<std::chrono::milliseconds>(limit);
}

class RealSleeper final : public Sleeper {
 public:
  void Sleep(std::chrono::milliseconds duration) override {
    if (duration.count() > 0)
      std::this_thread::sleep_for(duration);
  }
};

}  // namespace

// A failed unit counts as stopped. 0 marks a state without a counterpart, which Query turns into
// no status.
uint32_t StateOfActiveState(const std::string& activeState) {
  if (activeState == "active")
    return SERVICE_RUNNING;
  if (activeState == "inactive" || activeState == "failed")
    return SERVICE_STOPPED;
  if (activeState == "activating" || activeState == "reloading")
    return SERVICE_START_PENDING;
  if (activeState == "deactivating")
    return SERVICE_STOP_PENDING;
  return 0;
}

std::optional<ServiceStatus> SystemdService::Query() {
  const platform::UnitStatus unit = systemd_.Status(unit_);
  const uint32_t state = StateOfActiveState(unit.activeState);
  if (!unit.known || state == 0)
    return std::nullopt;
  ServiceStatus status{state, 0, kSystemdWaitHint};
  if (awaited_ != 0) {
    const bool endedWithoutAwaitedState = unit.jobType.empty() && state != awaited_;
    // While the request is under way or has succeeded, each call raises the number. A job that is
    // gone without the awaited state reports 0, but the first query after a request still gets 1.
    // After 3, a vanished start job on a stopped unit reports 0, and the counter stays 3.
    status.checkPoint = checkPoint_ == 0 || !endedWithoutAwaitedState ? ++checkPoint_ : 0;
  }
  return status;
}

bool SystemdService::Start() {
  if (!systemd_.StartUnit(unit_).ok())
    return false;
  // Set only once systemd has accepted the request, so a refused one leaves earlier tracking as it
  // was.
  awaited_ = SERVICE_RUNNING;
  checkPoint_ = 0;
  return true;
}

bool SystemdService::Stop() {
  if (!systemd_.StopUnit(unit_).ok())
    return false;
  awaited_ = SERVICE_STOPPED;
  checkPoint_ = 0;
  return true;
}

std::chrono::milliseconds SystemdService::StartTimeout() {
  return ToMilliseconds(systemd_.Status(unit_).startTimeout);
}

std::chrono::milliseconds SystemdService::StopTimeout() {
  return ToMilliseconds(systemd_.Status(unit_).stopTimeout);
}

std::unique_ptr<ServiceHandle> SystemdServiceManager::OpenService(const std::string& serviceName) {
  if (serviceName.empty())
    return nullptr;
  const std::string unit = serviceName + std::string(kServiceSuffix);
  if (!systemd_->Status(unit).known)
    return nullptr;
  return std::make_unique<SystemdService>(*systemd_, unit);
}

std::string SystemdServiceManager::KeyName(const std::string& displayName) {
  for (const std::string& unit : systemd_->UnitsByDescription(displayName)) {
    // Other unit types are skipped, as is a bare ".service", which would leave an empty name.
    if (unit.size() > kServiceSuffix.size() && unit.ends_with(kServiceSuffix))
      return unit.substr(0, unit.size() - kServiceSuffix.size());
  }
  return {};
}

const ServiceControl& SystemServiceControl() {
  // Static objects are built once, in this order, and outlive the call; control is built from the
  // two before it.
  static const SystemClock clock;
  static RealSleeper sleeper;
  static const ServiceControl control{
      []() -> std::unique_ptr<ServiceControlManager> {
        auto systemd = platform::Systemd::Connect(nullptr);
        if (!systemd)
          return nullptr;
        return std::make_unique<SystemdServiceManager>(std::move(systemd));
      },
      clock, sleeper};
  return control;
}

}  // namespace korval::service_control
