// The restart schedule of the kernels on a manual clock: recorded children
// that end when the test says.
#include "service/kernel_supervisor.h"

#include <gtest/gtest.h>

#include "tests/service/recording_system.h"
#include "tests/support/temp_folder.h"

namespace korval::service {
namespace {

using namespace std::chrono_literals;
using platform::ChildExit;

TEST(KernelSupervisorRules, PausesAndEndTexts) {
  const struct {
    int endsInRow;
    std::chrono::seconds pause;
  } pauses[] = {{1, 0s}, {2, 1s}, {3, 5s}, {4, 30s}, {5, 300s}, {6, 300s}, {100, 300s}};
  for (const auto& c : pauses) {
    SCOPED_TRACE(c.endsInRow);
    EXPECT_EQ(RestartPause(c.endsInRow), c.pause);
  }
  EXPECT_EQ(EndText(ChildExit{true, 0, 9}), "killed by signal 9");
  EXPECT_EQ(EndText(ChildExit{true, 137, 0}), "exit status 137");
  EXPECT_EQ(EndText(ChildExit{true, 0, 0}), "exit status 0");
  EXPECT_EQ(EndText(ChildExit{false, 0, 0}), "ended") << "no child of ours: no status";
}

class KernelSupervisorTest : public ::testing::Test {
 protected:
  // The display file's ticks are told apart (ticks_); the schedule's news go
  // to told_.
  KernelSupervisorTest()
      : supervisor_(system_, system_.clock, "/opt/k/KORVALcore", root_.path(),
                    [this](const GroupReport& report) {
                      const bool tick = report.news == GroupNews::NotTicking ||
                                        report.news == GroupNews::TickingAgain;
                      (tick ? ticks_ : told_).push_back(report.text);
                    }) {}

  // Seconds since the test began of each start of the kernel.
  std::vector<int64_t> Starts() const {
    std::vector<int64_t> seconds;
    for (const Started& start : system_.started)
      seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(start.at).count());
    return seconds;
  }
  // Ticks once a second for the seconds given; the kernel ends as soon as it
  // runs when failing is set.
  void Run(int seconds, bool failing) {
    for (int i = 0; i < seconds; ++i) {
      if (failing) {
        if (const pid_t pid = system_.ChildWith("7004"))
          system_.Ends(pid, ChildExit{true, 1, 0});
      }
      supervisor_.Tick();
      system_.clock.Advance(1s);
    }
  }

  testing::TempFolder root_;
  RecordingSystem system_;
  std::vector<std::string> told_;
  std::vector<std::string> ticks_;
  KernelSupervisor supervisor_;
};

TEST_F(KernelSupervisorTest, AFailingKernelIsStartedAtOnceThenAfter1s5s30sAndEvery5Min) {
  ASSERT_TRUE(supervisor_.Start(7004));
  Run(3600 + 600, true);
  const std::vector<int64_t> starts = Starts();
  ASSERT_GE(starts.size(), 8u);
  // The first start, and each end seen on its tick: "at once" is that tick.
  const std::vector<int64_t> expected{0, 0, 2, 8, 39, 340, 641, 942};
  EXPECT_EQ(std::vector<int64_t>(starts.begin(), starts.begin() + 8), expected);
  for (size_t i = 6; i < starts.size(); ++i)
    EXPECT_EQ(starts[i] - starts[i - 1], 301) << i;
  ASSERT_EQ(told_.size(), 2u) << "stopped, and once failing again within 70 minutes";
  EXPECT_EQ(told_[0], "Monitoring of group 7004 stopped (exit status 1)");
  EXPECT_EQ(told_[1], "Monitoring of group 7004 is failing again (exit status 1)");

  // It runs again: told once, after it has lived 10 s.
  Run(320, false);
  ASSERT_EQ(told_.size(), 3u);
  EXPECT_EQ(told_[2], "Monitoring of group 7004 runs again (last status: exit status 1)");
}

TEST_F(KernelSupervisorTest, OnlyTenMinutesOfRunningStartTheScheduleAgain) {
  ASSERT_TRUE(supervisor_.Start(7004));
  Run(2, true);  // two ends: the next pause would be 5 s
  Run(9 * 60, false);
  system_.Ends(system_.ChildWith("7004"), ChildExit{true, 0, 9});
  const size_t before = system_.started.size();
  Run(1, false);
  Run(4, false);
  EXPECT_EQ(system_.started.size(), before) << "9 minutes did not start the schedule again";
  Run(2, false);
  EXPECT_EQ(system_.started.size(), before + 1);

  Run(10 * 60, false);
  system_.Ends(system_.ChildWith("7004"), ChildExit{true, 0, 9});
  Run(1, false);
  EXPECT_EQ(system_.started.size(), before + 2) << "after 10 minutes: at once again";
}

TEST_F(KernelSupervisorTest, ReleasedKernelsAreReapedButNeverStartedAgain) {
  ASSERT_TRUE(supervisor_.Start(7004));
  const pid_t pid = system_.ChildWith("7004");
  supervisor_.Release();
  system_.Ends(pid, ChildExit{true, 0, SIGTERM});
  Run(600, false);
  EXPECT_EQ(system_.started.size(), 1u);
  EXPECT_TRUE(system_.exited.empty()) << "reaped";
  EXPECT_TRUE(told_.empty());
  EXPECT_TRUE(supervisor_.Kernels().empty());
}

TEST_F(KernelSupervisorTest, AKernelThatIsNoChildOfOursEndsWithoutAStatus) {
  ASSERT_TRUE(supervisor_.Start(7004));
  system_.Ends(system_.ChildWith("7004"), ChildExit{false, 0, 0});
  Run(1, false);
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0], "Monitoring of group 7004 stopped (ended)");
  EXPECT_EQ(system_.started.size(), 2u);
}

TEST_F(KernelSupervisorTest, AKernelThatLivesButDoesNotTickIsToldOnceAndOnceWhenItTicksAgain) {
  std::filesystem::create_directory(root_ / "7004");
  const std::string display = root_ / "7004/DisData.Dat";
  ASSERT_TRUE(supervisor_.Start(7004));
  int rewrites = 0;
  const auto tick = [&] { testing::PutBytes(display, std::to_string(++rewrites)); };
  for (int second = 0; second < 60; ++second) {
    tick();
    Run(1, false);
  }
  EXPECT_TRUE(ticks_.empty()) << "a kernel that rewrites its file every second ticks";
  Run(29, false);  // stopped (SIGSTOP): the file stays as it is
  EXPECT_TRUE(ticks_.empty());
  Run(60, false);
  ASSERT_EQ(ticks_.size(), 1u) << "told once";
  EXPECT_EQ(ticks_[0],
            "The kernel of group 7004 is not ticking (display file not rewritten for 30 s)");
  tick();
  Run(1, false);
  ASSERT_EQ(ticks_.size(), 2u);
  EXPECT_EQ(ticks_[1], "The kernel of group 7004 is ticking again");
  EXPECT_TRUE(told_.empty()) << "it never ended";
}

// The port taken before the kernel started: the kernel lives and ticks, hears
// nothing and tries the port every tick. Told once with the cause, not
// restarted, and told as running again once the kernel holds its port.
TEST_F(KernelSupervisorTest, AKernelWhosePortAnotherHoldsIsToldOnceWithTheCauseAndNotRestarted) {
  system_.portHolders[7004] = platform::PortHolder::Other;
  ASSERT_TRUE(supervisor_.Start(7004));
  Run(4, false);
  EXPECT_TRUE(told_.empty()) << "looked at only once the kernel had its first tick";
  Run(600, false);
  ASSERT_EQ(told_.size(), 1u) << "no storm";
  EXPECT_EQ(told_[0], "Monitoring of group 7004 stopped (port 7004 in use)");
  EXPECT_EQ(system_.started.size(), 1u) << "a kernel that lives is not restarted";
  EXPECT_LE(system_.portLooks, 600u / 5 + 1) << "looked at every 5 s, not every tick";
  // Nobody on it (the other ended, the kernel between two tries): no news.
  system_.portHolders[7004] = platform::PortHolder::Nobody;
  Run(20, false);
  EXPECT_EQ(told_.size(), 1u);
  system_.portHolders[7004] = platform::PortHolder::Process;
  Run(6, false);
  ASSERT_EQ(told_.size(), 2u);
  EXPECT_EQ(told_[1], "Monitoring of group 7004 runs again (last status: port 7004 in use)");
}

}  // namespace
}  // namespace korval::service
