// The command table of SvcKeeper, tick by tick, over a scripted service and
// a recording process layer.
#include "svcctl/svc_keeper.h"

#include <gtest/gtest.h>

#include "fake_service.h"

namespace korval::svcctl {
namespace {

using service_control::testing::FakeControl;

// Records what the program asks of the process layer, each line with its tick.
class RecordingProcesses final : public ProcessControl {
 public:
  // The log is held by reference, so Drive can hand the same vector to the service model and both
  // kinds of event land in one sequence.
  explicit RecordingProcesses(std::vector<std::string>& log) : log_(log) {}
  bool StartDetached(const std::string& program,
                     const std::vector<std::string>& arguments) override {
    std::string line = "run " + program;
    // Arguments are joined with single spaces, so a logged line shows the command's text but not
    // how it was split into arguments.
    for (const std::string& a : arguments)
      line += " " + a;
    log_.push_back(line);
    // The caller is told that the start succeeded although no program runs, so an install leaves
    // the service model as it was.
    return true;
  }
  // Only a call with end set leaves a log line; a plain search is silent. Ending a process does
  // not lower its count in running, and a name that is not there counts as 0.
  int FindProcessesByName(const std::string& name, bool end) override {
    if (end) {
      log_.push_back("end " + name);
      // The hook runs before the count is looked up, so a change it makes to running already shows
      // in this call's result.
      if (onEnd)
        onEnd(name);
    }
    const auto it = running.find(name);
    return it == running.end() ? 0 : it->second;
  }
  std::map<std::string, int> running;
  std::function<void(const std::string&)> onEnd;

 private:
  std::vector<std::string>& log_;
};

struct Service {
  bool installed;
  uint32_t state;
};
constexpr Service kNotInstalled{false, 0};
constexpr Service kStopped{true, service_control::SERVICE_STOPPED};
constexpr Service kRunning{true, service_control::SERVICE_RUNNING};

struct KeeperRun {
  std::vector<std::string> log;  // "tick: what"
  // Stays -1 if no tick ran.
  int lastTick = -1;
};

// Ticks until the program ends (at most 10 ticks).
KeeperRun Drive(const std::vector<std::string>& arguments, Service service,
                const std::function<void(FakeControl&, RecordingProcesses&)>& prepare = {}) {
  KeeperRun run;
  std::vector<std::string> raw;
  FakeControl fake;
  fake.model.installed = service.installed;
  fake.model.state = service.state;
  // The service model and the process layer write to the same vector, which is what lets a test
  // check that a stop request comes before the kernels are ended.
  fake.model.log = &raw;
  RecordingProcesses processes(raw);
  // Runs after the defaults are set and before the keeper exists, so a test can override any of
  // them and the keeper sees the result from its construction on.
  if (prepare)
    prepare(fake, processes);
  SvcKeeper keeper("/opt/KORVALdesk/", arguments, fake.control, processes);
  // The limit keeps a keeper that never terminates from hanging the test; the check after the loop
  // then fails.
  for (int tick = 0; tick < 10 && !keeper.Terminated(); ++tick) {
    // The count is read before the timer call, so it must start at 0 and grow by one with each
    // call.
    EXPECT_EQ(keeper.TickCount(), tick);
    keeper.Timer1Timer();
    for (const std::string& line : raw)
      run.log.push_back(std::to_string(tick) + ": " + line);
    // Without this, a line from tick 0 would be copied again under each later tick.
    raw.clear();
    run.lastTick = tick;
  }
  EXPECT_TRUE(keeper.Terminated());
  return run;
}

using Log = std::vector<std::string>;
const std::string kInstall = "run /opt/KORVALdesk/KORVALsvc /SILENT /Install";
const std::string kUnInstall = "run /opt/KORVALdesk/KORVALsvc /SILENT /UnInstall";

TEST(SvcKeeper, EndsAtTickZeroWithoutAKnownWord) {
  // The near misses cover no argument, an empty one, wrong case and a longer word; "Restart" is
  // among them because the accepted word is "Restare".
  const std::vector<std::vector<std::string>> commandLines = {{},          {"start"}, {"STOP"},
                                                              {"Restart"}, {""},      {"Startx"}};
  // With a running service, a word wrongly taken as Start would log nothing, but it would end at
  // tick 5, so the tick is checked as well as the log.
  for (const auto& arguments : commandLines) {
    SCOPED_TRACE(arguments.empty() ? "(none)" : arguments.front());
    const KeeperRun run = Drive(arguments, kRunning);
    EXPECT_EQ(run.lastTick, 0);
    EXPECT_EQ(run.log, Log{});
  }
}

TEST(SvcKeeper, RunsEachWordsRowOfTheTable) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    Service service;
    Log log;
    int lastTick;
  };
  // Logs are compared whole, so an extra, missing or reordered action fails a row. The last tick
  // is checked separately because a word can run on without acting: Start on a running service
  // logs nothing yet ends at tick 5.
  const Case cases[] = {
      {"Start, not installed: install at tick 0", {"Start"}, kNotInstalled, {"0: " + kInstall}, 5},
      {"Start, running: nothing at all", {"Start"}, kRunning, {}, 5},
      {"Start, installed and stopped: started at tick 5",
       {"Start"},
       kStopped,
       {"5: start KORVALdeskService"},
       5},
      {"Start ignores further arguments",
       {"Start", "Stop"},
       kStopped,
       {"5: start KORVALdeskService"},
       5},
      {"Stop, not installed: only the kernels", {"Stop"}, kNotInstalled, {"0: end KORVALcore"}, 0},
      {"Stop, running: the service first, then the kernels",
       {"Stop"},
       kRunning,
       {"0: stop KORVALdeskService", "0: end KORVALcore"},
       0},
      {"Stop, stopped: no stop request", {"Stop"}, kStopped, {"0: end KORVALcore"}, 0},
      {"Exit, running: stopped at tick 0, removed at tick 2",
       {"Exit"},
       kRunning,
       {"0: stop KORVALdeskService", "0: end KORVALcore", "2: " + kUnInstall},
       2},
      {"Exit, stopped: removed at tick 2",
       {"Exit"},
       kStopped,
       {"0: end KORVALcore", "2: " + kUnInstall},
       2},
      {"Exit, not installed: only the kernels", {"Exit"}, kNotInstalled, {"0: end KORVALcore"}, 2},
      {"Restare, running: stop at 0, start at 5",
       {"Restare"},
       kRunning,
       {"0: stop KORVALdeskService", "5: start KORVALdeskService"},
       5},
      {"Restare, stopped: start at 5", {"Restare"}, kStopped, {"5: start KORVALdeskService"}, 5},
      {"Restare, not installed: the start fails silently", {"Restare"}, kNotInstalled, {}, 5},
      {"Down, not installed: the process is searched and ended, the start fails",
       {"Down"},
       kNotInstalled,
       {"0: end KORVALsvc"},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeeperRun run = Drive(c.arguments, c.service);
    EXPECT_EQ(run.log, c.log);
    EXPECT_EQ(run.lastTick, c.lastTick);
  }
}

TEST(SvcKeeper, StartDoesNotInstallAgainWhileTheServiceProgramRuns) {
  // For example an install still in progress: KORVALsvc runs, no unit yet.
  const KeeperRun run = Drive({"Start"}, kNotInstalled, [](FakeControl&, RecordingProcesses& p) {
    // This count is the only difference from the table's first row, where the same word and
    // service state lead to an install at tick 0.
    p.running["KORVALsvc"] = 1;
  });
  EXPECT_EQ(run.log, Log{});
  EXPECT_EQ(run.lastTick, 5);
}

TEST(SvcKeeper, DownEndsTheServiceProcessAndStartsTheServiceAgain) {
  // The manager sees the service stopped once its process has ended.
  const KeeperRun run = Drive({"Down"}, kRunning, [](FakeControl& f, RecordingProcesses& p) {
    // The capture by reference is valid because both fakes live in Drive until its last tick. The
    // state changes at tick 0, when the process is ended, well before the start at tick 5.
    p.onEnd = [&f](const std::string& name) {
      if (name == "KORVALsvc")
        f.model.state = service_control::SERVICE_STOPPED;
    };
  });
  EXPECT_EQ(run.log, (Log{"0: end KORVALsvc", "5: start KORVALdeskService"}));
}

TEST(SvcKeeper, ExitLeavesAServiceInstalledThatDidNotStop) {
  const KeeperRun run = Drive({"Exit"}, kRunning, [](FakeControl& f, RecordingProcesses&) {
    // After the stop request the service reports a pending stop and then running again. The
    // kernels are still ended at tick 0, but tick 2 passes without the uninstall command that a
    // stopped service gets.
    f.model.onStop = {service_control::ServiceStatus{service_control::SERVICE_STOP_PENDING, 2, 100},
                      service_control::ServiceStatus{service_control::SERVICE_RUNNING, 0, 0}};
  });
  EXPECT_EQ(run.log, (Log{"0: stop KORVALdeskService", "0: end KORVALcore"}));
  EXPECT_EQ(run.lastTick, 2);
}

TEST(SvcKeeper, StartsTheServiceUnderTheKeyNameOfItsDisplayName) {
  const KeeperRun run = Drive({"Restare"}, kStopped, [](FakeControl& f, RecordingProcesses&) {
    // The model's own name differs from the display name, so the expected line can only hold
    // "korval-key" if the keeper looked the key name up before starting.
    f.model.name = "korval-key";
    f.model.keyNames = {{"KORVALdeskService", "korval-key"}};
  });
  // The state is asked under the service name, which this service does not have.
  EXPECT_EQ(run.log, Log{"5: start korval-key"});
}

}  // namespace
}  // namespace korval::svcctl
