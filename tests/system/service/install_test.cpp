// "/INSTALL" and "/UNINSTALL" of the real KORVALsvc against a real systemd,
// booted in a throw-away container: the unit comes up as user korval, starts
// kernels that outlive a stop, and goes again without stopping anything.
#include <gtest/gtest.h>

#include "common/platform/systemd.h"
#include "tests/support/container.h"

namespace korval::service {
namespace {

using systemd_testing::SystemdContainerTest;
using namespace std::chrono_literals;

constexpr const char* kUnit = "KORVALdeskService.service";
constexpr const char* kFolder = "/opt/KORVALdesk/";

// Polls every 100 ms until ready() holds or timeout passes.
template <typename Ready>
bool WaitUntil(Ready ready, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class ServiceInstall : public SystemdContainerTest {
 protected:
  void SetUp() override {
    SystemdContainerTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    for (const char* program : {"KORVALsvc", "KORVALcore"}) {
      const std::string path = std::string(KORVAL_BIN_DIR) + program;
      ASSERT_TRUE(
          container().CopyIn(path, std::string(kFolder) + program, std::filesystem::perms(0755)));
      CopyMissingLibraries(path);
    }
    std::string error;
    systemd_ = platform::Systemd::Connect(&error);
    ASSERT_NE(systemd_, nullptr) << error;
  }

  // Shared libraries of program that the container's minimal system lacks
  // (the sanitizer runtimes of a sanitizer build), copied to the same path.
  void CopyMissingLibraries(const std::string& program) {
    auto listed = systemd_testing::RunCaptured({"/usr/bin/ldd", program}, {}, 10s);
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
      auto arrow = line.find("=> /");
      if (arrow == std::string::npos)
        continue;
      std::string library = line.substr(arrow + 3, line.find(' ', arrow + 3) - arrow - 3);
      if (!container().ExistsIn(library)) {
        ASSERT_TRUE(container().CopyIn(library, library, std::filesystem::perms(0755))) << library;
      }
    }
  }

  // Polls until the unit is in state with no job queued (10 s at most).
  platform::UnitStatus WaitForState(const std::string& state) {
    platform::UnitStatus status;
    for (int i = 0; i < 100; ++i) {
      status = systemd_->Status(kUnit);
      if (status.activeState == state && status.jobType.empty())
        break;
      std::this_thread::sleep_for(100ms);
    }
    return status;
  }
  // "user arguments" of each process in the container, one per line.
  std::string Processes() {
    return container()
        .Run({"/bin/sh", "-c",
              "for d in /proc/[0-9]*; do c=$(tr '\\0' ' ' < $d/cmdline 2>/dev/null) && [ -n \"$c\" "
              "] && printf '%s %s\\n' "
              "\"$(stat -c %U $d)\" \"$c\"; done"})
        .output;
  }
  std::string Shell(const std::string& command) {
    return container().Run({"/bin/sh", "-c", command}).output;
  }

  std::unique_ptr<platform::Systemd> systemd_;
};

TEST_F(ServiceInstall, InstallStartsTheServiceAsKorvalAndUninstallRemovesItStoppingNothing) {
  auto installed = container().Run({std::string(kFolder) + "KORVALsvc", "/INSTALL"});
  ASSERT_EQ(installed.exitCode, 0) << installed.output;
  EXPECT_NE(installed.output.find("installed"), std::string::npos) << installed.output;

  auto status = WaitForState("active");
  EXPECT_EQ(status.activeState, "active");
  EXPECT_EQ(status.subState, "running");
  EXPECT_NE(status.mainPid, 0u);
  EXPECT_EQ(Shell("getent passwd korval | cut -d: -f1; getent group korval | cut -d: -f1"),
            "korval\nkorval\n");
  EXPECT_EQ(Shell("stat -c '%a %U %G' /opt/KORVALdesk/UserPath.dat /var/lib/KORVALdesk"),
            "644 root root\n2770 korval korval\n");
  EXPECT_EQ(Shell("cat /opt/KORVALdesk/UserPath.dat"), "/var/lib/KORVALdesk/\r\n,");
  const std::string unit = Shell("cat /etc/systemd/system/KORVALdeskService.service");
  EXPECT_NE(unit.find("ExecStart=\"/opt/KORVALdesk/KORVALsvc\"\n"), std::string::npos) << unit;

  // Command 2 once the service has made its files: kernel 7001 as korval.
  ASSERT_TRUE(
      WaitUntil([&] { return container().ExistsIn("/var/lib/KORVALdesk/GroupList.txt"); }, 10s));
  EXPECT_EQ(Shell("stat -c '%a %U' /var/lib/KORVALdesk/GroupList.txt"), "660 korval\n");
  container().WriteIn("/var/lib/KORVALdesk/GroupList.txt", "7001\r\n");
  container().WriteIn("/var/lib/KORVALdesk/Cmdbuffer.Dat", std::string("\2\0\0\0\0\0\0\0", 8));
  const std::string kernel = "korval /opt/KORVALdesk/KORVALcore 7001 ";
  EXPECT_TRUE(WaitUntil([&] { return Processes().find(kernel) != std::string::npos; }, 10s))
      << Processes();

  ASSERT_TRUE(systemd_->StopUnit(kUnit).ok());
  EXPECT_EQ(WaitForState("inactive").activeState, "inactive");
  EXPECT_NE(Processes().find(kernel), std::string::npos) << "the kernel lives on after the stop";

  ASSERT_TRUE(systemd_->StartUnit(kUnit).ok());
  EXPECT_EQ(WaitForState("active").activeState, "active");
  auto removed = container().Run({std::string(kFolder) + "KORVALsvc", "-silent", "-uninstall"});
  EXPECT_EQ(removed.exitCode, 0) << removed.output;
  EXPECT_EQ(removed.output, "") << "silent";
  EXPECT_FALSE(container().ExistsIn("/etc/systemd/system/KORVALdeskService.service"));
  EXPECT_FALSE(container().ExistsIn(
      "/etc/systemd/system/multi-user.target.wants/KORVALdeskService.service"));
  EXPECT_NE(Processes().find("korval /opt/KORVALdesk/KORVALsvc"), std::string::npos)
      << "uninstall stops nothing";

  auto again = container().Run({std::string(kFolder) + "KORVALsvc", "/UNINSTALL", "/SILENT"});
  EXPECT_NE(again.exitCode, 0);
  EXPECT_NE(again.output.find("KORVALdeskService"), std::string::npos) << again.output;
}

}  // namespace
}  // namespace korval::service
