// The sd-bus layer against a real systemd in a container: a small unit file
// written into the container goes through the life the service manager
// drives (found by its description before it is loaded, enabled, started,
// stopped, disabled, gone).
#include "common/platform/systemd.h"

#include <gtest/gtest.h>

#include "tests/support/container.h"

namespace korval::platform {
namespace {

using systemd_testing::SystemdContainerTest;
using namespace std::chrono_literals;

constexpr const char* kUnit = "korvaltest.service";
constexpr const char* kUnitFile =
    "[Unit]\n"
    "Description=Korval test unit\n"
    "[Service]\n"
    "ExecStart=/bin/sleep infinity\n"
    "TimeoutStartSec=7\n"
    "TimeoutStopSec=9\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// Polls Status until its ActiveState is state (10 s at most).
UnitStatus WaitForState(Systemd& systemd, const std::string& state) {
  UnitStatus status;
  for (int i = 0; i < 100; ++i) {
    status = systemd.Status(kUnit);
    if (status.activeState == state && status.jobType.empty())
      break;
    std::this_thread::sleep_for(100ms);
  }
  return status;
}

TEST(SystemdConnect, NoSystemdAtTheAddressGivesNullAndTheReason) {
  const char* previous = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string saved = previous != nullptr ? previous : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/korval/system_bus_socket", 1);
  std::string error;
  EXPECT_EQ(Systemd::Connect(&error), nullptr);
  EXPECT_FALSE(error.empty());
  if (previous != nullptr)
    setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  else
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST_F(SystemdContainerTest, UnitFileLifeFromInstallToRemoval) {
  std::string error;
  std::unique_ptr<Systemd> systemd = Systemd::Connect(&error);
  ASSERT_NE(systemd, nullptr) << error;

  // Unknown before the file exists.
  UnitStatus status = systemd->Status(kUnit);
  EXPECT_FALSE(status.known);
  EXPECT_TRUE(systemd->UnitsByDescription("Korval test unit").empty());
  EXPECT_FALSE(systemd->StartUnit(kUnit).ok());

  // Installed but never loaded: found by its description among the unit files.
  ASSERT_TRUE(container().WriteIn(SystemUnitFolder() + kUnit, kUnitFile));
  ASSERT_TRUE(systemd->Reload().ok());
  EXPECT_EQ(systemd->UnitsByDescription("Korval test unit"), std::vector<std::string>{kUnit});
  EXPECT_TRUE(systemd->UnitsByDescription("Korval test").empty());
  SystemdResult result = systemd->EnableUnitFiles({kUnit});
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_TRUE(
      container().ExistsIn("/etc/systemd/system/multi-user.target.wants/korvaltest.service"));
  status = systemd->Status(kUnit);
  EXPECT_TRUE(status.known);
  EXPECT_EQ(status.activeState, "inactive");
  EXPECT_EQ(status.mainPid, 0u);
  EXPECT_EQ(status.startTimeout, 7s);
  EXPECT_EQ(status.stopTimeout, 9s);

  result = systemd->StartUnit(kUnit);
  ASSERT_TRUE(result.ok()) << result.error;
  status = WaitForState(*systemd, "active");
  EXPECT_EQ(status.activeState, "active");
  EXPECT_EQ(status.subState, "running");
  EXPECT_NE(status.mainPid, 0u);
  // Loaded now: found among the loaded units, once.
  EXPECT_EQ(systemd->UnitsByDescription("Korval test unit"), std::vector<std::string>{kUnit});

  ASSERT_TRUE(systemd->StopUnit(kUnit).ok());
  status = WaitForState(*systemd, "inactive");
  EXPECT_EQ(status.activeState, "inactive");
  EXPECT_EQ(status.mainPid, 0u);

  result = systemd->DisableUnitFiles({kUnit});
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_FALSE(
      container().ExistsIn("/etc/systemd/system/multi-user.target.wants/korvaltest.service"));
  std::filesystem::remove(container().Root() / "etc/systemd/system" / kUnit);
  ASSERT_TRUE(systemd->Reload().ok());
  EXPECT_FALSE(systemd->Status(kUnit).known);
  EXPECT_TRUE(systemd->UnitsByDescription("Korval test unit").empty());
}

TEST_F(SystemdContainerTest, StartJobIsSeenWhileItRuns) {
  // A start that takes two seconds: its job "start" is visible meanwhile.
  std::string error;
  std::unique_ptr<Systemd> systemd = Systemd::Connect(&error);
  ASSERT_NE(systemd, nullptr) << error;
  ASSERT_TRUE(container().WriteIn(SystemUnitFolder() + kUnit,
                                  "[Unit]\nDescription=Slow\n[Service]\nType=oneshot\n"
                                  "ExecStart=/bin/sleep 2\n"));
  ASSERT_TRUE(systemd->Reload().ok());
  ASSERT_TRUE(systemd->StartUnit(kUnit).ok());
  // The job may still wait in the queue (the unit "inactive") or already run it.
  UnitStatus status = systemd->Status(kUnit);
  EXPECT_EQ(status.jobType, "start");
  EXPECT_TRUE(status.activeState == "inactive" || status.activeState == "activating")
      << status.activeState;
  status = WaitForState(*systemd, "inactive");
  EXPECT_EQ(status.jobType, "");
  EXPECT_EQ(status.activeState, "inactive");
}

}  // namespace
}  // namespace korval::platform
