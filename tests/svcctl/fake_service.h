// A scripted service control manager for the service manager's tests: one
// service whose statuses after a start or stop request come from a script,
// a sleeper that moves a ManualClock instead of sleeping, and a record of the
// requests made.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/service_control/u_svc.h"

namespace korval::service_control::testing {

using Script = std::vector<std::optional<ServiceStatus>>;  // nullopt: that query fails

// The one service. Without a script running, a query reads the settled state
// with check point 0; a request loads its script, whose reads are given in
// turn; the last one is repeated and its state becomes the settled one.
struct FakeServiceModel {
  bool installed = true;
  uint32_t state = SERVICE_STOPPED;
  std::string name = "KORVALdeskService";
  std::map<std::string, std::string> keyNames = {{"KORVALdeskService", "KORVALdeskService"}};
  Script onStart = {ServiceStatus{SERVICE_START_PENDING, 1, 100},
                    ServiceStatus{SERVICE_RUNNING, 0, 0}};
  Script onStop = {ServiceStatus{SERVICE_STOP_PENDING, 1, 100},
                   ServiceStatus{SERVICE_STOPPED, 0, 0}};
  bool refuseRequests = false;
  std::chrono::milliseconds startTimeout{0};
  std::chrono::milliseconds stopTimeout{0};
  bool reachable = true;  // whether the manager can be opened at all

  std::deque<std::optional<ServiceStatus>> running;
  int queries = 0;
  std::vector<std::string>* log = nullptr;  // "start NAME", "stop NAME" when given

  std::optional<ServiceStatus> Query() {
    ++queries;
    if (running.empty())
      return ServiceStatus{state, 0, 0};
    const std::optional<ServiceStatus> status = running.front();
    if (running.size() > 1)
      running.pop_front();
    if (status)
      state = status->currentState;
    return status;
  }
  bool Request(const char* what, const Script& script) {
    if (log != nullptr)
      log->push_back(std::string(what) + " " + name);
    if (refuseRequests)
      return false;
    running.assign(script.begin(), script.end());
    return true;
  }
};

class FakeHandle final : public ServiceHandle {
 public:
  explicit FakeHandle(FakeServiceModel& model) : model_(model) {}
  std::optional<ServiceStatus> Query() override { return model_.Query(); }
  bool Start() override { return model_.Request("start", model_.onStart); }
  bool Stop() override { return model_.Request("stop", model_.onStop); }
  std::chrono::milliseconds StartTimeout() override { return model_.startTimeout; }
  std::chrono::milliseconds StopTimeout() override { return model_.stopTimeout; }

 private:
  FakeServiceModel& model_;
};

class FakeManager final : public ServiceControlManager {
 public:
  explicit FakeManager(FakeServiceModel& model) : model_(model) {}
  std::unique_ptr<ServiceHandle> OpenService(const std::string& serviceName) override {
    if (!model_.installed || serviceName != model_.name)
      return nullptr;
    return std::make_unique<FakeHandle>(model_);
  }
  std::string KeyName(const std::string& displayName) override {
    const auto it = model_.keyNames.find(displayName);
    return model_.installed && it != model_.keyNames.end() ? it->second : std::string();
  }

 private:
  FakeServiceModel& model_;
};

// Records each pause and moves the clock by it.
class ClockSleeper final : public Sleeper {
 public:
  explicit ClockSleeper(ManualClock& clock) : clock_(clock) {}
  void Sleep(std::chrono::milliseconds duration) override {
    sleeps.push_back(duration);
    clock_.Advance(duration);
  }
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  ManualClock& clock_;
};

// The model, the clock, the sleeper and the control over them.
struct FakeControl {
  FakeServiceModel model;
  ManualClock clock;
  ClockSleeper sleeper{clock};
  ServiceControl control{[this]() -> std::unique_ptr<ServiceControlManager> {
                           if (!model.reachable)
                             return nullptr;
                           return std::make_unique<FakeManager>(model);
                         },
                         clock, sleeper};
};

}  // namespace korval::service_control::testing
