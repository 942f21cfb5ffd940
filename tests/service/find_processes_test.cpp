// The process search against real processes whose executables carry crafted
// names. This program runs in a PID namespace of its own, so the processes it
// ends can only be its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/platform/process.h"
#include "tests/support/temp_folder.h"
#include "tests/service/process_support.h"

namespace korval {
namespace {

using testing::TempFolder;

class FindProcessesByName : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getpid() != 1)
      GTEST_SKIP() << "ends processes by name: runs only as PID 1 of its own PID namespace "
                      "(ctest starts it under unshare --pid --fork --mount-proc)";
  }
  void TearDown() override {
    for (pid_t pid : children_)
      kill(pid, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // Starts a sleeping child whose executable is folder_/name.
  pid_t Start(const std::string& name) {
    std::string path = folder_ / name;
    testing::CopySleepProgram(path);
    pid_t pid = fork();
    if (pid == 0) {
      execl(path.c_str(), path.c_str(), "30", nullptr);
      _exit(127);
    }
    children_.push_back(pid);
    EXPECT_TRUE(testing::WaitFor([&] { return !testing::ProcessesRunning(path).empty(); }))
        << name << " did not start";
    return pid;
  }

  // How the child ended: the signal that ended it, 0 while it still runs.
  static int EndSignal(pid_t pid) {
    int status = 0;
    bool ended = testing::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                  std::chrono::milliseconds(2000));
    return ended && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  // The state letter of /proc/PID/stat (after the name in parentheses).
  static char ProcessState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
  }

  TempFolder folder_;
  std::vector<pid_t> children_;
};

TEST_F(FindProcessesByName, MatchesTheEndOfTheImageNameCaseSensitivelyAndDropsStar32) {
  pid_t exact = Start("KORVALcore");
  pid_t prefixed = Start("xKORVALcore");
  pid_t lower = Start("korvalcore");
  pid_t star32 = Start("KORVALcore*32");
  pid_t longer = Start("KORVALcorex");

  EXPECT_EQ(platform::FindProcessesByName("KORVALcore", false), 3);
  EXPECT_EQ(platform::FindProcessesByName("korvalcore", false), 1);
  EXPECT_EQ(platform::FindProcessesByName("core*32", false), 0) << "*32 is dropped first";
  EXPECT_EQ(platform::ArgumentsOfProcesses("KORVALcore"),
            (std::vector<std::vector<std::string>>(3, {"30"})));

  EXPECT_EQ(platform::FindProcessesByName("KORVALcore", true), 3);
  EXPECT_EQ(EndSignal(exact), SIGTERM);
  EXPECT_EQ(EndSignal(prefixed), SIGTERM);
  EXPECT_EQ(EndSignal(star32), SIGTERM);
  EXPECT_EQ(kill(lower, 0), 0) << "korvalcore is another name";
  EXPECT_EQ(kill(longer, 0), 0);
  int status = 0;
  EXPECT_EQ(waitpid(lower, &status, WNOHANG), 0);
  EXPECT_EQ(waitpid(longer, &status, WNOHANG), 0);
}

TEST_F(FindProcessesByName, FindsAProgramWhoseFileWasReplacedUnderIt) {
  pid_t old = Start("KORVALcore");
  std::filesystem::remove(folder_ / "KORVALcore");
  testing::CopySleepProgram(folder_ / "KORVALcore");  // the upgrade
  EXPECT_EQ(platform::FindProcessesByName("KORVALcore", true), 1);
  EXPECT_EQ(EndSignal(old), SIGTERM);
}

TEST_F(FindProcessesByName, AnEndedChildNotYetReapedIsNotFound) {
  // A kernel that has ended is a zombie until its parent (PID 1, slow to
  // reap on some machines) waits for it: it must not be found, ended again
  // and waited for.
  pid_t ended = Start("KORVALcore");
  pid_t running = Start("xKORVALcore");  // ends with the name too
  ASSERT_EQ(kill(ended, SIGKILL), 0);
  ASSERT_TRUE(testing::WaitFor([&] { return ProcessState(ended) == 'Z'; }))
      << "the child did not become a zombie";

  EXPECT_EQ(platform::FindProcessesByName("KORVALcore", false), 1);
  EXPECT_EQ(platform::ArgumentsOfProcesses("KORVALcore").size(), 1u);
  EXPECT_EQ(platform::FindProcessesByName("KORVALcore", true), 1);
  EXPECT_EQ(EndSignal(running), SIGTERM);
  EXPECT_EQ(EndSignal(ended), SIGKILL) << "still there to be reaped by its parent";
}

TEST_F(FindProcessesByName, NeverEndsOrCountsTheCallerAndAnEmptyNameMatchesNothing) {
  pid_t other = Start("Herald");
  std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ(platform::FindProcessesByName(self, true), 0);
  EXPECT_EQ(platform::FindProcessesByName("", true), 0);
  EXPECT_EQ(kill(other, 0), 0);
  EXPECT_EQ(platform::FindProcessesByName("Herald", false), 1);
}

}  // namespace
}  // namespace korval
