// The one tick loop of the headless programs: the catch-up rule on the grid
// (pure, on chosen times), and the loop itself ending on SIGTERM, SIGINT or a
// stop from its own tick, with the tick that was running finished first.
#include "common/platform/tick_loop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

namespace korval {
namespace {

using platform::MissedBetween;
using platform::NextTickDue;
using platform::TickClock;
using platform::TickDueAt;
using std::chrono::milliseconds;

TickClock::time_point At(int ms) {
  return TickClock::time_point(milliseconds(ms));
}

struct CatchUpCase {
  const char* what;
  int firedFor;   // the timer's expiry
  int firedAt;    // when its handler began
  int endedAt;    // when the tick's handler ended
  int ranFor;     // TickDueAt: the grid point the tick counts as
  int nextDueAt;  // NextTickDue: when the following tick is due
};

TEST(TickLoopCatchUp, ALateTickRunsOnceAndTheNextKeepsTheGrid) {
  const CatchUpCase cases[] = {
      {"on time", 5000, 5000, 5001, 5000, 6000},
      {"woken a little late", 5000, 5030, 5040, 5000, 6000},
      {"handler ended just before the next", 5000, 5000, 5999, 5000, 6000},
      {"handler ended exactly on the next", 5000, 5000, 6000, 5000, 6000},
      {"handler overran: the missed tick at once, once", 5000, 5000, 6400, 5000, 6000},
      {"overran by three: only the last missed one", 5000, 5000, 8400, 5000, 8000},
      {"process stopped for 3.5 s: counts as the last missed tick", 5000, 8500, 8510, 8000,
       9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ranFor = TickDueAt(At(c.firedFor), At(c.firedAt));
    EXPECT_EQ(ranFor, At(c.ranFor));
    EXPECT_EQ(NextTickDue(ranFor, At(c.endedAt)), At(c.nextDueAt));
  }
}

TEST(TickLoopCatchUp, TheLateTicksOfAnOverrunFollowTheGridOfTheStart) {
  // The service's tick starts kernels and may take 2.7 s: after it one tick
  // at once, then the old grid again, never a burst of the missed ones.
  auto due = At(1000);
  due = NextTickDue(due, At(3700));
  EXPECT_EQ(due, At(3000));
  const auto ranFor = TickDueAt(due, At(3700));
  EXPECT_EQ(ranFor, At(3000));
  EXPECT_EQ(NextTickDue(ranFor, At(3701)), At(4000));
}

TEST(TickLoopCatchUp, TheTimeAwayIsTheWholeTicksMissedBetweenTwoTicks) {
  const struct {
    const char* what;
    int lastRanFor;
    int ranFor;
    int missed;
  } cases[] = {
      {"the next tick", 5000, 6000, 0},
      {"the same grid point (a clock step back cannot give less)", 5000, 5000, 0},
      {"handler overran by three: two ticks missed", 5000, 8000, 2000},
      {"process stopped for 40 s", 5000, 45000, 39000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MissedBetween(At(c.lastRanFor), At(c.ranFor)), milliseconds(c.missed));
  }
}

class TickLoopRun : public ::testing::Test {
 protected:
  // Ticks far apart would only slow the test; the rule does not depend on it.
  static constexpr milliseconds kFast{1};
};

TEST_F(TickLoopRun, SigtermAndSigintEndTheLoopAfterTheRunningTickHasFinished) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    platform::TickLoop loop(kFast);
    int ticks = 0;
    bool finished = false;
    const int endedBy = loop.Run([&] {
      if (++ticks == 3) {
        std::raise(signal);  // the default action would end the test program
        finished = true;
      }
    });
    EXPECT_EQ(endedBy, signal);
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(finished) << "the tick the signal came in was cut short";
  }
}

TEST_F(TickLoopRun, AStopFromTheTickEndsTheLoopWithoutAnotherTick) {
  platform::TickLoop loop(kFast);
  int ticks = 0;
  EXPECT_EQ(loop.Run([&] {
    if (++ticks == 2)
      loop.Stop();
  }),
            0);
  EXPECT_EQ(ticks, 2);
}

// The real loop after a handler that overran by three and a half intervals:
// one late tick, then the grid again, never the missed ones in a row.
// (A burst would start the third tick within microseconds of the second's end;
// on the grid it comes a good part of an interval later.)
TEST_F(TickLoopRun, AfterAnOverrunOneLateTickRunsAndThenTheGridHolds) {
  constexpr milliseconds kInterval{50};
  platform::TickLoop loop(kInterval);
  std::vector<TickClock::time_point> began;
  std::vector<TickClock::time_point> ended;
  std::vector<TickClock::duration> missed;
  loop.Run([&] {
    began.push_back(TickClock::now());
    missed.push_back(loop.Missed());
    if (began.size() == 1)
      std::this_thread::sleep_for(kInterval * 7 / 2);  // the handler overruns
    if (began.size() == 3)
      loop.Stop();
    ended.push_back(TickClock::now());
  });
  ASSERT_EQ(began.size(), 3u);
  EXPECT_GT(began[2] - ended[1], milliseconds(3)) << "the missed ticks came in a burst";
  EXPECT_EQ(missed[0], TickClock::duration::zero()) << "the first tick missed nothing";
  // Run for 50 ms, ended at 225 ms: the ticks of 100 and 150 ms did not run.
  EXPECT_GE(missed[1], kInterval * 2) << "the late tick is told what it missed";
}

}  // namespace
}  // namespace korval
