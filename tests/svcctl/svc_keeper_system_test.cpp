// SvcKeeper and korvalctl's service words against a real systemd in a
// container, with the real service program: SvcKeeper, KORVALsvc and korvalctl
// run inside it from one program folder; the test reads the service's state
// from outside over the container's bus.
#include <gtest/gtest.h>

#include <thread>

#include "common/platform/systemd.h"
#include "common/service_control/systemd_control.h"
#include "common/service_control/u_svc.h"
#include "tests/support/container.h"
#include "svcctl/svc_keeper.h"

namespace korval::svcctl {
namespace {

using namespace std::chrono_literals;
using systemd_testing::RunResult;

constexpr const char* kProgramFolder = "/opt/KORVALdesk/";
constexpr const char* kUnitFile = "/etc/systemd/system/KORVALdeskService.service";

class SvcKeeperSystem : public systemd_testing::SystemdContainerTest {
 protected:
  void SetUp() override {
    if (std::string(KORVAL_SERVICE_PROGRAM).empty())
      GTEST_SKIP() << "the service program KORVALsvc is not part of this build";
    SystemdContainerTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    for (const char* program :
         {KORVAL_SERVICE_PROGRAM, KORVAL_SVCKEEPER, KORVAL_KORVALCTL, KORVAL_KERNEL_PROGRAM}) {
      const std::filesystem::path from(program);
      ASSERT_TRUE(container().CopyProgramIn(from, kProgramFolder + from.filename().string()))
          << program;
    }
  }

  RunResult Inside(const std::vector<std::string>& argv) { return container().Run(argv, 180s); }
  // SvcKeeper with its word; it must end by itself with status 0 and print nothing.
  void Keeper(const std::string& word) {
    const auto begin = std::chrono::steady_clock::now();
    const RunResult r = Inside({std::string(kProgramFolder) + "SvcKeeper", word});
    EXPECT_EQ(r.exitCode, 0) << word << ": " << r.output;
    EXPECT_EQ(r.output, "") << word;
    lastRun_ = std::chrono::steady_clock::now() - begin;
  }
  uint32_t State() {
    return service_control::ServiceState("", kServiceName, service_control::SystemServiceControl());
  }
  // The state once it is the one wanted, or the last one read after 20 s.
  uint32_t StateBecomes(uint32_t wanted) {
    uint32_t state = State();
    for (int i = 0; i < 200 && state != wanted; ++i) {
      std::this_thread::sleep_for(100ms);
      state = State();
    }
    return state;
  }
  uint32_t MainPid() {
    std::string error;
    auto systemd = platform::Systemd::Connect(&error);
    return systemd ? systemd->Status("KORVALdeskService.service").mainPid : 0;
  }
  // How many processes inside the container have this image name (comm).
  int Processes(const std::string& name) {
    const RunResult r = Inside({"/bin/sh", "-c", "cat /proc/[0-9]*/comm 2>/dev/null"});
    std::istringstream lines(r.output);
    int count = 0;
    for (std::string line; std::getline(lines, line);)
      count += line == name ? 1 : 0;
    return count;
  }
  bool KernelsBecome(bool running) {
    for (int i = 0; i < 150; ++i) {
      if ((Processes("KORVALcore") > 0) == running)
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string Journal() {
    return Inside(
               {"/usr/bin/journalctl", "--no-pager", "-n", "40", "-u", "KORVALdeskService.service"})
        .output;
  }

  std::chrono::steady_clock::duration lastRun_{};
};

TEST_F(SvcKeeperSystem, InstallsRestartsEndsStopsAndRemovesTheService) {
  ASSERT_EQ(State(), 0u);

  // Start: KORVALsvc /SILENT /Install registers the unit, which starts itself.
  Keeper("Start");
  EXPECT_GE(lastRun_, 5s) << "Start ends at tick 5";
  ASSERT_EQ(StateBecomes(service_control::SERVICE_RUNNING), service_control::SERVICE_RUNNING)
      << Journal();
  EXPECT_TRUE(container().ExistsIn(kUnitFile));
  const uint32_t first = MainPid();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(
      service_control::ServiceKeyName("", kServiceName, service_control::SystemServiceControl()),
      kServiceName);

  // One group, so that the service, once started again, runs a kernel.
  ASSERT_TRUE(container().WriteIn("/var/lib/KORVALdesk/GroupList.txt", "7001\r\n"));

  // Restare: stopped at tick 0 and started at tick 5, so another process.
  Keeper("Restare");
  EXPECT_EQ(State(), service_control::SERVICE_RUNNING) << Journal();
  const uint32_t second = MainPid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(KernelsBecome(true)) << "the restarted service starts the group's kernel";

  // Down: the service process is ended by force and the service started again.
  Keeper("Down");
  EXPECT_EQ(State(), service_control::SERVICE_RUNNING) << Journal();
  const uint32_t third = MainPid();
  EXPECT_NE(third, 0u);
  EXPECT_NE(third, second);
  EXPECT_TRUE(KernelsBecome(true));

  // Stop: the kernels (which outlive a stop of the service) are ended, the
  // service is stopped and waited for at tick 0; the unit stays installed.
  Keeper("Stop");
  EXPECT_LT(lastRun_, 5s) << "Stop ends at tick 0";
  EXPECT_EQ(State(), service_control::SERVICE_STOPPED) << Journal();
  EXPECT_TRUE(container().ExistsIn(kUnitFile));
  EXPECT_TRUE(KernelsBecome(false)) << Processes("KORVALcore") << " kernels still run";

  // Start with the service installed and stopped: started at tick 5.
  Keeper("Start");
  EXPECT_EQ(State(), service_control::SERVICE_RUNNING) << Journal();

  // Exit: stopped at tick 0, KORVALsvc /SILENT /UnInstall at tick 2.
  Keeper("Exit");
  EXPECT_EQ(StateBecomes(0), 0u) << Journal();
  EXPECT_FALSE(container().ExistsIn(kUnitFile));
  EXPECT_FALSE(container().ExistsIn(
      "/etc/systemd/system/multi-user.target.wants/KORVALdeskService.service"));
}

TEST_F(SvcKeeperSystem, KorvalctlServiceWordsSayTheState) {
  struct Step {
    const char* word;
    int code;
    const char* says;
  };
  const Step steps[] = {
      {"status", 0, "KORVALdeskService: not installed (or systemd cannot be reached)\n"},
      {"install", 0, "KORVALdeskService: running\n"},
      {"restart", 0, "KORVALdeskService: running\n"},
      {"stop", 0, "KORVALdeskService: stopped\n"},
      {"status", 0, "KORVALdeskService: stopped\n"},
      {"start", 0, "KORVALdeskService: running\n"},
      {"remove", 0, "KORVALdeskService: not installed (or systemd cannot be reached)\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.word);
    const RunResult r = Inside({std::string(kProgramFolder) + "korvalctl", "service", s.word});
    EXPECT_EQ(r.exitCode, s.code) << r.output << Journal();
    EXPECT_EQ(r.output, s.says);
  }
  EXPECT_FALSE(container().ExistsIn(kUnitFile));
}

}  // namespace
}  // namespace korval::svcctl
