// The one tick loop of the headless programs: the catch-up rule after a tick
// that overran, and the loop ending on SIGTERM, SIGINT or a stop from its own
// tick, with the tick that was running finished first.
#include "common/platform/tick_loop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

namespace korval {
namespace {

using platform::TickClock;
using std::chrono::milliseconds;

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
  loop.Run([&] {
    began.push_back(TickClock::now());
    if (began.size() == 1)
      std::this_thread::sleep_for(kInterval * 7 / 2);  // the handler overruns
    if (began.size() == 3)
      loop.Stop();
    ended.push_back(TickClock::now());
  });
  ASSERT_EQ(began.size(), 3u);
  EXPECT_GT(began[2] - ended[1], milliseconds(3)) << "the missed ticks came in a burst";
}

}  // namespace
}  // namespace korval
