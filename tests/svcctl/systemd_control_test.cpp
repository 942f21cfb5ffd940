// systemd's unit states and jobs as the service manager sees them, over a
// scripted systemd: the state numbers, the check point that follows the job
// of a request, the time-outs, the key name from the description.
#include "common/service_control/systemd_control.h"

#include <gtest/gtest.h>

#include <deque>

#include "fake_service.h"

namespace korval::service_control {
namespace {

using namespace std::chrono_literals;
using platform::SystemdResult;
using platform::UnitStatus;

// One unit whose statuses after a request come from a script (the last one stays).
class ScriptedSystemd final : public platform::Systemd {
 public:
  // An empty result stands for success. These three calls are not recorded, so requests holds
  // starts and stops only.
  SystemdResult Reload() override { return {}; }
  SystemdResult EnableUnitFiles(const std::vector<std::string>&) override { return {}; }
  SystemdResult DisableUnitFiles(const std::vector<std::string>&) override { return {}; }
  SystemdResult StartUnit(const std::string& unit) override { return Request("start " + unit); }
  SystemdResult StopUnit(const std::string& unit) override { return Request("stop " + unit); }
  // The name is recorded before it is compared, so a test also sees lookups of units that do not
  // exist. Those get a default status, which the manager takes as an unknown unit.
  UnitStatus Status(const std::string& unit) override {
    statusUnits.push_back(unit);
    if (unit != unitName)
      return {};
    // Each read uses up one entry until a single one is left, which is then repeated: a script of
    // A, B gives A, B, B and so on. With an empty script the value a test put into current is
    // returned.
    if (script.size() > 1) {
      current = script.front();
      script.pop_front();
    } else if (!script.empty()) {
      current = script.front();
    }
    return current;
  }
  std::vector<std::string> UnitsByDescription(const std::string& description) override {
    return descriptions[description];
  }

  std::string unitName = "KORVALdeskService.service";
  UnitStatus current;
  std::deque<UnitStatus> script;
  std::vector<std::string> requests;
  std::vector<std::string> statusUnits;
  std::map<std::string, std::vector<std::string>> descriptions;
  // Empty means that requests are accepted. Any text becomes the error of each start and stop,
  // which is still recorded in requests.
  std::string refusal;

 private:
  SystemdResult Request(const std::string& what) {
    requests.push_back(what);
    return {refusal};
  }
};

// An empty job type means that no job is pending for the unit. The two time-outs differ, so that a
// start time-out returned for a stop, or the reverse, would be noticed.
UnitStatus Unit(const char* active, const char* job = "") {
  UnitStatus u;
  u.known = true;
  u.activeState = active;
  u.jobType = job;
  u.startTimeout = 7s;
  u.stopTimeout = 9s;
  return u;
}

TEST(SystemdStates, MapOntoTheManagersStates) {
  // The numbers are those of the Windows service states: 1 stopped, 2 start pending, 3 stop
  // pending, 4 running. A failed unit counts as stopped and a reloading one as start pending,
  // while a state outside the mapping gives 0.
  const std::pair<const char*, uint32_t> cases[] = {
      {"active", 4},    {"inactive", 1},     {"failed", 1},      {"activating", 2},
      {"reloading", 2}, {"deactivating", 3}, {"maintenance", 0}, {"", 0},
  };
  for (const auto& [active, state] : cases) {
    SCOPED_TRACE(active);
    EXPECT_EQ(StateOfActiveState(active), state);
  }
}

// Each status read after a request, by what systemd shows, with the check
// point that the wait loop gets.
TEST(SystemdService, CheckPointFollowsTheJobOfTheRequest) {
  // The two lists go together by index: checkPoints[i] is expected from the query that reads
  // reads[i], so they must have the same length.
  struct Case {
    const char* name;
    bool start;
    std::vector<UnitStatus> reads;
    std::vector<uint32_t> checkPoints;
  };
  // The check point rises by one per read while the job is there, and once more when the wanted
  // state is reached, as in 1, 2, 3. If the job is gone without that state it falls to 0, which
  // the wait loop takes as failure. The first read gives 1 even when the unit has already failed,
  // so that the 0 of the second read is a fall.
  const Case cases[] = {
      {"start job runs, then active",
       true,
       {Unit("inactive", "start"), Unit("activating", "start"), Unit("active")},
       {1, 2, 3}},
      {"start job ends in failed",
       true,
       {Unit("activating", "start"), Unit("activating", "start"), Unit("failed")},
       {1, 2, 0}},
      {"start job ended before the first read", true, {Unit("failed"), Unit("failed")}, {1, 0}},
      {"restarting on its own without a job",
       true,
       {Unit("activating", "start"), Unit("activating")},
       {1, 0}},
      {"stop job runs, then inactive",
       false,
       {Unit("deactivating", "stop"), Unit("inactive")},
       {1, 2}},
      {"stop ends in failed: stopped all the same",
       false,
       {Unit("deactivating", "stop"), Unit("failed")},
       {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSystemd systemd;
    SystemdService service(systemd, "KORVALdeskService.service");
    systemd.current = Unit("inactive");
    EXPECT_EQ(service.Query()->checkPoint, 0u) << "no check point without a request";
    ASSERT_TRUE(c.start ? service.Start() : service.Stop());
    // The script is filled only after the request, because the query above also reads a status and
    // would otherwise use up the first entry.
    systemd.script.assign(c.reads.begin(), c.reads.end());
    std::vector<uint32_t> checkPoints;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      const auto status = service.Query();
      ASSERT_TRUE(status);
      EXPECT_EQ(status->waitHint, kSystemdWaitHint);
      checkPoints.push_back(status->checkPoint);
    }
    EXPECT_EQ(checkPoints, c.checkPoints);
  }
}

// The same mapping under the wait loop: a start whose job has already
// failed when the status is first read ends the wait after one wait hint,
// not at the time-out.
TEST(SystemdService, FailedStartEndsTheWaitAtOnce) {
  auto owned = std::make_unique<ScriptedSystemd>();
  // Opening the service reads "inactive"; every later read gives "failed", since the last entry
  // stays. The check point thus goes from 1 to 0 over two queries, with one pause between them.
  owned->script = {Unit("inactive"), Unit("failed")};
  ManualClock clock;
  testing::ClockSleeper sleeper(clock);
  // The connection is moved out on the first call, so a second one within the same operation would
  // get null. The lambda captures owned by reference, which must therefore outlive control.
  ServiceControl control{[&]() -> std::unique_ptr<ServiceControlManager> {
                           if (!owned)
                             return nullptr;  // one connection per operation
                           return std::make_unique<SystemdServiceManager>(std::move(owned));
                         },
                         clock, sleeper};
  EXPECT_FALSE(StartServiceAndWait("", "KORVALdeskService", control));
  // A false result alone could also come from a missing connection, but that path does not sleep.
  // The single pause proves that the status was read and waited on.
  EXPECT_EQ(sleeper.sleeps, std::vector<std::chrono::milliseconds>{100ms});
}

TEST(SystemdServiceManager, OpensOnlyAKnownUnitAndFindsServicesByDescription) {
  auto owned = std::make_unique<ScriptedSystemd>();
  // Ownership passes to the manager below, so this reference is the test's only way to reach the
  // fake, and it holds only while the manager lives.
  ScriptedSystemd& systemd = *owned;
  systemd.current = Unit("inactive");
  // The socket comes first but is passed over because only ".service" units count. The first of
  // those wins over "other.service", and its name is returned without the suffix. A description
  // with nothing but a timer gives an empty name.
  systemd.descriptions["KORVALdeskService"] = {"KORVALdeskService.socket",
                                               "KORVALdeskService.service", "other.service"};
  systemd.descriptions["Timer only"] = {"korval.timer"};
  SystemdServiceManager manager(std::move(owned));
  EXPECT_NE(manager.OpenService("KORVALdeskService"), nullptr);
  EXPECT_EQ(manager.OpenService("Other"), nullptr);
  EXPECT_EQ(manager.OpenService(""), nullptr);
  // Only two lookups are recorded for three calls: the empty name is turned down before systemd is
  // asked.
  EXPECT_EQ(systemd.statusUnits,
            (std::vector<std::string>{"KORVALdeskService.service", "Other.service"}));
  EXPECT_EQ(manager.KeyName("KORVALdeskService"), "KORVALdeskService");
  EXPECT_EQ(manager.KeyName("Timer only"), "");
  EXPECT_EQ(manager.KeyName("Nobody"), "");
}

TEST(SystemdService, TimeOutsComeFromTheUnitAndInfinityIsNone) {
  ScriptedSystemd systemd;
  SystemdService service(systemd, "KORVALdeskService.service");
  systemd.current = Unit("inactive");
  EXPECT_EQ(service.StartTimeout(), 7s);
  EXPECT_EQ(service.StopTimeout(), 9s);
  // The time-out is read from the unit at each call, so this change shows without a new service
  // object. An infinite one arrives as -1 microseconds and must become 0, which the wait code
  // takes as "no time-out of its own" and replaces with its default.
  systemd.current.startTimeout = std::chrono::microseconds(-1);  // UINT64_MAX read back
  EXPECT_EQ(service.StartTimeout(), 0ms);
}

TEST(SystemdService, RefusedRequestIsFalse) {
  ScriptedSystemd systemd;
  systemd.refusal = "Unit KORVALdeskService.service is masked.";
  SystemdService service(systemd, "KORVALdeskService.service");
  EXPECT_FALSE(service.Start());
  EXPECT_FALSE(service.Stop());
  // Both requests did reach systemd, so the false results come from its refusal and not from a
  // check made beforehand.
  EXPECT_EQ(systemd.requests, (std::vector<std::string>{"start KORVALdeskService.service",
                                                        "stop KORVALdeskService.service"}));
}

}  // namespace
}  // namespace korval::service_control
