// Children that the service reaps itself: their input, their exit status and
// their end, with real processes.
#include "common/platform/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/temp_folder.h"

namespace korval::platform {
namespace {

using namespace std::chrono_literals;

std::optional<ChildExit> WaitForEnd(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (auto status = ReapChild(pid))
      return status;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(ChildProcess, ReadsItsInputAndTellsHowItEnded) {
  testing::TempFolder folder;
  // More than a pipe holds: nothing may block the service while it starts it.
  const std::string input(200000, 'x');
  const pid_t pid = StartChild("/bin/sh", {"-c", "cat >\"$0\"; exit 3", folder / "got"}, &input);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitForEnd(pid), (ChildExit{true, 3, 0}));
  EXPECT_EQ(testing::GetBytes(folder / "got"), input);
  const auto again = ReapChild(pid);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->known) << "reaped once";
  EXPECT_EQ(again->Code(), 127);
}

TEST(ChildProcess, AChildThatHangsIsEndedAndAMissingProgramIsNoChild) {
  const pid_t pid = StartChild("/bin/sleep", {"60"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ReapChild(pid), std::nullopt) << "still running";
  EndChild(pid, false);
  const auto ended = WaitForEnd(pid);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, (ChildExit{true, 0, SIGTERM})) << "a signal, told apart from a status";
  EXPECT_EQ(ended->Code(), 128 + SIGTERM);
  // A child that exits with 128 + 9 by itself is not one killed by signal 9.
  const pid_t exits = StartChild("/bin/sh", {"-c", "exit 137"});
  EXPECT_EQ(WaitForEnd(exits), (ChildExit{true, 137, 0}));
  EXPECT_EQ(StartChild("/nonexistent/notify", {}), -1);
}

}  // namespace
}  // namespace korval::platform
