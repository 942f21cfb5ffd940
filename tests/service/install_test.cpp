// The command line, the unit file, and the order of the install and removal
// steps against a recording systemd (the real one: tests/system/service).
#include "service/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/platform/secret.h"
#include "service/command_line.h"
#include "tests/support/temp_folder.h"

namespace korval::service {
namespace {

using testing::GetBytes;
using testing::PutBytes;
using testing::TempFolder;

// Checks the switches against a table, the unit text by searching for whole settings, and the
// install and removal by the trail they leave. That trail comes from RecordingSystemd, which notes
// each changing call together with whether the unit file existed at that moment, so one list of
// strings proves both the order of the calls and when the file was written or removed. The Install
// fixture ties the two together and keeps the written files in a temporary folder.
TEST(ParseCommandLine, SwitchesAfterSlashOrDashInAnyCase) {
  struct Case {
    std::vector<std::string> words;
    bool install, uninstall, silent;
  };
  // A switch must match as a whole word after exactly one mark: a missing mark, a doubled mark, a
  // mark alone and a word with a letter too many or too few all leave the flags false.
  const Case cases[] = {
      {{}, false, false, false},
      {{"/INSTALL"}, true, false, false},
      {{"-install"}, true, false, false},
      {{"/SILENT", "/UnInstall"}, false, true, true},
      {{"-Silent", "/iNsTaLl"}, true, false, true},
      {{"INSTALL", "/INSTALLX", "//INSTALL", "/", "-"}, false, false, false},
      {{"/uninstal", "-silentx"}, false, false, false},
  };
  for (const auto& c : cases) {
    CommandLine line = ParseCommandLine(c.words);
    // The joined words name the failing row, since the checks below are the same for each.
    std::string trace;
    for (const auto& w : c.words)
      trace += w + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(line.install, c.install);
    EXPECT_EQ(line.uninstall, c.uninstall);
    EXPECT_EQ(line.silent, c.silent);
  }
}

TEST(UnitFileText, RunsTheProgramAsKorvalAndLeavesItsChildrenRunningAtStop) {
  const std::string unit = UnitFileText("/opt/KORVALdesk/KORVALsvc");
  // The line end belongs to each search, so a longer value such as "StateDirectoryMode=27700"
  // would not pass.
  for (const char* line :
       {"Description=KORVALdeskService\n", "ExecStart=\"/opt/KORVALdesk/KORVALsvc\"\n",
        "User=korval\n", "Group=korval\n", "StateDirectory=KORVALdesk\n",
        "StateDirectoryMode=2770\n", "KillMode=process\n", "WantedBy=multi-user.target\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  EXPECT_EQ(unit.find("Restart="), std::string::npos) << "a failed service is not restarted";

  // Within the quoted ExecStart a quote needs a backslash, and a percent sign must be doubled
  // because systemd reads a single one as the start of a specifier.
  EXPECT_NE(UnitFileText("/opt/my \"x\" 100%/KORVALsvc")
                .find("ExecStart=\"/opt/my \\\"x\\\" 100%%/KORVALsvc\"\n"),
            std::string::npos);
  // A line break in the path would start a setting of its own in the unit, so no text is made; a
  // path that is not absolute gets none either.
  EXPECT_EQ(UnitFileText("/opt/a\nExecStartPre=/bin/evil/KORVALsvc"), "");
  EXPECT_EQ(UnitFileText("KORVALsvc"), "");
}

// Stands in for systemd without touching the machine. The five calls that change something go
// through Step, while the two queries return empty values and leave no trace in steps.
class RecordingSystemd final : public platform::Systemd {
 public:
  platform::SystemdResult Reload() override { return Step("reload"); }
  platform::SystemdResult EnableUnitFiles(const std::vector<std::string>& units) override {
    // Just the first unit is noted, and at() throws on an empty list, which would fail the test.
    return Step("enable " + units.at(0));
  }
  platform::SystemdResult DisableUnitFiles(const std::vector<std::string>& units) override {
    return Step("disable " + units.at(0));
  }
  platform::SystemdResult StartUnit(const std::string& unit) override {
    return Step("start " + unit);
  }
  platform::SystemdResult StopUnit(const std::string& unit) override {
    return Step("stop " + unit);
  }
  platform::UnitStatus Status(const std::string&) override { return {}; }
  std::vector<std::string> UnitsByDescription(const std::string&) override { return {}; }

  // Notes the step before deciding its result, so a step made to fail is in the list as well. An
  // empty string stands for success.
  platform::SystemdResult Step(const std::string& step) {
    steps.push_back(step + (unitFileThere() ? " (file there)" : ""));
    // Every string starts with the empty one, so without the second test an unset failing would
    // make each step fail. With "enable" set, "enable KORVALdeskService.service" fails and the
    // others pass.
    return {step.starts_with(failing) && !failing.empty() ? "No such thing" : ""};
  }
  std::function<bool()> unitFileThere = [] { return false; };
  std::vector<std::string> steps;
  std::string failing;
};

class Install : public ::testing::Test {
 protected:
  Install() {
    std::filesystem::create_directory(target_.unitFolder);
    std::filesystem::create_directory(target_.programFolder);
    // The file is looked up at each step, not once here, which is what lets the trail show when it
    // comes and goes.
    systemd_.unitFileThere = [this] { return std::filesystem::exists(UnitPath()); };
  }
  std::string UnitPath() const { return target_.unitFolder + "KORVALdeskService.service"; }

  TempFolder base_;
  // The program path is only text for the unit, while the unit folder and the program folder are
  // temporary because files are written there.
  InstallTarget target_{base_ / "system/",
                        "/opt/KORVALdesk/KORVALsvc",
                        base_ / "bin/",
                        "/var/lib/KORVALdesk/",
                        ';',
                        false,
                        ""};
  RecordingSystemd systemd_;
};

TEST_F(Install, WritesUserPathAndUnitThenReloadsEnablesAndStarts) {
  EXPECT_EQ(InstallService(systemd_, target_), "");
  // The file has to be in place before the reload, or systemd would not know the unit it is told
  // to enable.
  EXPECT_EQ(systemd_.steps,
            (std::vector<std::string>{"reload (file there)",
                                      "enable KORVALdeskService.service (file there)",
                                      "start KORVALdeskService.service (file there)"}));
  EXPECT_EQ(GetBytes(UnitPath()), UnitFileText(target_.programPath));
  // The data root ends its line with CR LF, and the list separator follows without a line end.
  EXPECT_EQ(GetBytes(target_.programFolder + "UserPath.dat"), "/var/lib/KORVALdesk/\r\n;");
  struct stat st {};
  ASSERT_EQ(stat((target_.programFolder + "UserPath.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Install, MakesTheKeyPairOfTheStoredPasswordsWhenMissingAndKeepsIt) {
  // The "etc" folder is not made by the fixture, so the install has to create it along with the
  // pair.
  target_.secretKeyPath = base_ / "etc/secret.key";
  ASSERT_EQ(InstallService(systemd_, target_), "");
  const std::string publicKey = GetBytes(base_ / "etc/seal.pub");
  EXPECT_EQ(publicKey.size(), 32u);
  struct stat st {};
  ASSERT_EQ(stat((base_ / "etc/seal.key").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds; what remains must let nobody but
  // the owner read the private key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Installing again keeps the pair: a new one would leave every stored
  // password unreadable.
  ASSERT_EQ(InstallService(systemd_, target_), "");
  EXPECT_EQ(GetBytes(base_ / "etc/seal.pub"), publicKey);
  EXPECT_TRUE(IsSealed(*ProtectSecret("x", target_.secretKeyPath, MonitorPasswordBinding()).value));
}

TEST_F(Install, KeepsAnExistingUserPathAndIgnoresAFailedStartButNotAFailedEnable) {
  // Path and separator both differ from those in target_, so an overwrite would show.
  PutBytes(target_.programFolder + "UserPath.dat", "/srv/korval/\r\n,");
  systemd_.failing = "start";
  EXPECT_EQ(InstallService(systemd_, target_), "");
  EXPECT_EQ(GetBytes(target_.programFolder + "UserPath.dat"), "/srv/korval/\r\n,");

  systemd_.failing = "enable";
  systemd_.steps.clear();
  EXPECT_EQ(InstallService(systemd_, target_), "Enable: No such thing");
  // The two steps are the reload and the enable that failed.
  EXPECT_EQ(systemd_.steps.size(), 2u) << "no start after a failed enable";
}

TEST_F(Install, UninstallDisablesRemovesTheFileReloadsAndStopsNothing) {
  ASSERT_EQ(InstallService(systemd_, target_), "");
  systemd_.steps.clear();
  EXPECT_EQ(UninstallService(systemd_, target_), "");
  // "reload" without the suffix proves that the file went between the two steps, and the missing
  // "stop" that a running service is left alone.
  EXPECT_EQ(systemd_.steps,
            (std::vector<std::string>{"disable KORVALdeskService.service (file there)", "reload"}));
  EXPECT_FALSE(std::filesystem::exists(UnitPath()));

  systemd_.failing = "disable";
  // The unit file is already gone here, yet the error of the disable step is still passed on.
  EXPECT_EQ(UninstallService(systemd_, target_), "Disable: No such thing");
}

}  // namespace
}  // namespace korval::service
