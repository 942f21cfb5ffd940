// The service operations over a scripted service: the wait loops of a start
// and a stop, their bound, and the neutral results.
#include "common/service_control/u_svc.h"

#include <gtest/gtest.h>

#include "fake_service.h"

namespace korval::service_control {
namespace {

using namespace std::chrono_literals;
using testing::FakeControl;
using testing::Script;

// The wait hint is in milliseconds, so a status built with the default makes the wait loop pause
// for 100 ms.
ServiceStatus S(uint32_t state, uint32_t checkPoint, uint32_t waitHint = 100) {
  return {state, checkPoint, waitHint};
}

// The script holds the answers to the queries after the request, one per query, where an empty
// optional is a query that fails. sleeps is the exact list of pauses, so it also shows how many
// statuses were read before the wait ended.
struct WaitCase {
  const char* name;
  bool start;  // else a stop
  uint32_t stateBefore;
  Script script;
  bool refused;
  bool expected;
  std::vector<std::chrono::milliseconds> sleeps;
};

TEST(ServiceWait, EndsAsTheStatusesSay) {
  // The wanted state is checked before the check point: in "pending, then running" the latter goes
  // 1, 2, 0 and the start still succeeds. While the state is another one, only a fall against the
  // previous value ends the wait, so 1, 1, 1 goes on and 4, 1 fails. With 1, 2, 3, 0 there are
  // three pauses and none after the 0, and the running status behind it is not reached. Each pause
  // is the hint of the status just read, and a hint of 0 still calls the sleeper.
  const WaitCase cases[] = {
      {"running at the first query: no sleep", true, 1, {S(4, 0, 0)}, false, true, {}},
      {"pending, then running",
       true,
       1,
       {S(2, 1, 250), S(2, 2, 100), S(4, 0, 0)},
       false,
       true,
       {250ms, 100ms}},
      {"check point that stays while pending: the wait goes on",
       true,
       1,
       {S(2, 1), S(2, 1), S(2, 1), S(4, 0)},
       false,
       true,
       {100ms, 100ms, 100ms}},
      {"check point from 3 down to 0 while pending",
       true,
       1,
       {S(2, 1), S(2, 2), S(2, 3), S(2, 0), S(4, 0)},
       false,
       false,
       {100ms, 100ms, 100ms}},
      {"a query fails while pending",
       true,
       1,
       {S(2, 1), std::nullopt, S(4, 0)},
       false,
       false,
       {100ms}},
      {"the first query fails", true, 1, {std::nullopt, S(4, 0)}, false, false, {}},
      {"a wait hint of 0 does not pause", true, 1, {S(2, 1, 0), S(4, 0)}, false, true, {0ms}},
      {"the manager refuses the start", true, 1, {S(4, 0)}, true, false, {}},
      {"stop: pending, then stopped",
       false,
       4,
       {S(3, 1), S(3, 2), S(1, 0)},
       false,
       true,
       {100ms, 100ms}},
      {"stop: check point drops while still pending",
       false,
       4,
       {S(3, 4), S(3, 1), S(1, 0)},
       false,
       false,
       {100ms}},
      {"stop: running again after the request (check point drops)",
       false,
       4,
       {S(3, 1), S(4, 0)},
       false,
       false,
       {100ms}},
      {"the manager refuses the stop", false, 4, {S(1, 0)}, true, false, {}},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeControl fake;
    fake.model.state = c.stateBefore;
    fake.model.refuseRequests = c.refused;
    (c.start ? fake.model.onStart : fake.model.onStop) = c.script;
    const bool result = c.start ? StartServiceAndWait("", "KORVALdeskService", fake.control)
                                : StopServiceAndWait("", "KORVALdeskService", fake.control);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(fake.sleeper.sleeps, c.sleeps);
    // The script of the refused cases already holds the wanted state, so a loop that queried
    // anyway would wrongly report success.
    if (c.refused) {
      EXPECT_EQ(fake.model.queries, 0) << "no status is read after a refused request";
    }
  }
}

// A service that stays pending with a check point that never goes down, or
// that settles in the wrong state with check point 0, is waited for as long
// as its own time-out and the margin; without a time-out of its own, 90 s.
TEST(ServiceWait, IsBoundedByTheServiceTimeOut) {
  // timeout is what the service reports as its own, with 0 for none; bound is the least time the
  // wait must last before it gives up.
  struct Case {
    const char* name;
    bool start;
    Script script;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds bound;
  };
  // Each script has one entry that is returned again and again, so neither the wanted state nor a
  // lower check point ever comes. In the second row the check point is 0 from the first read on
  // and cannot fall, which leaves the time as the only way out.
  const Case cases[] = {
      {"start pending for ever", true, {S(2, 7, 1000)}, 7s, 7s + kWaitMargin},
      {"start that settles stopped with check point 0",
       true,
       {S(1, 0, 100)},
       20s,
       20s + kWaitMargin},
      {"stop pending for ever, no time-out set",
       false,
       {S(3, 1, 1000)},
       0s,
       kDefaultServiceTimeout + kWaitMargin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeControl fake;
    fake.model.state = c.start ? 1 : 4;
    (c.start ? fake.model.onStart : fake.model.onStop) = c.script;
    // Both time-outs get the same value, so the row works for a start and for a stop alike.
    fake.model.startTimeout = fake.model.stopTimeout = c.timeout;
    // Time is taken from the fake's clock, the one the wait loop works with, and not from the real
    // one.
    const SteadyTime begin = fake.clock.Monotonic();
    const bool result = c.start ? StartServiceAndWait("", "KORVALdeskService", fake.control)
                                : StopServiceAndWait("", "KORVALdeskService", fake.control);
    EXPECT_FALSE(result);
    const auto waited = fake.clock.Monotonic() - begin;
    EXPECT_GE(waited, c.bound);
    // The last pause may begin just before the bound and is not cut short, so the wait can run
    // over by up to one hint. With a hint of 1000 and a time-out of 7 s, it ends between 7 s plus
    // the margin and 1 s later.
    EXPECT_LE(waited, c.bound + std::chrono::milliseconds(c.script.front()->waitHint));
  }
}

TEST(ServiceOperations, GiveTheNeutralResultWithoutAServiceToWorkOn) {
  struct Case {
    const char* name;
    std::string machine;
    bool installed;
    bool reachable;
  };
  // The last row has a service that is installed and reachable, so its neutral results come from
  // the computer name alone: only an empty name stands for this machine.
  const Case cases[] = {
      {"service not installed", "", false, true},
      {"manager cannot be reached", "", true, false},
      {"a remote computer", "other-pc", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeControl fake;
    fake.model.installed = c.installed;
    fake.model.reachable = c.reachable;
    EXPECT_EQ(ServiceState(c.machine, "KORVALdeskService", fake.control), 0u);
    EXPECT_FALSE(StartServiceAndWait(c.machine, "KORVALdeskService", fake.control));
    EXPECT_FALSE(StopServiceAndWait(c.machine, "KORVALdeskService", fake.control));
    EXPECT_EQ(ServiceKeyName(c.machine, "KORVALdeskService", fake.control), "");
    // Nothing is waited for when there is no service to work on, so callers get the neutral result
    // without a delay.
    EXPECT_TRUE(fake.sleeper.sleeps.empty());
  }
}

TEST(ServiceOperations, ReadTheStateAndTheKeyName) {
  FakeControl fake;
  // A pending state is used because it differs from the 0 that stands for "no such service".
  fake.model.state = SERVICE_STOP_PENDING;
  fake.model.keyNames = {{"KORVALdeskService", "korval-key"}};
  fake.model.name = "korval-key";
  EXPECT_EQ(ServiceState("", "korval-key", fake.control), SERVICE_STOP_PENDING);
  // The state is looked up by key name only, so the display name gives 0 although the service
  // exists. A caller that has just the display name must go through ServiceKeyName first, which
  // returns an empty string for a name it does not find.
  EXPECT_EQ(ServiceState("", "KORVALdeskService", fake.control), 0u);
  EXPECT_EQ(ServiceKeyName("", "KORVALdeskService", fake.control), "korval-key");
  EXPECT_EQ(ServiceKeyName("", "Other", fake.control), "");
}

}  // namespace
}  // namespace korval::service_control
