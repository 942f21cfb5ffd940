// The staleness rule that watching readers share: data go stale when they
// stop changing for longer than MaxAge on the reader's monotonic clock, and a
// restarted kernel's devices are neither lost nor fresh until it hears them.
#include <gtest/gtest.h>

#include "common/model/device_freshness.h"
#include "common/model/device_state.h"

namespace korval {
namespace {

using namespace std::chrono_literals;

TEST(DefaultMaxAge, TheGroupsCycleAndTenSecondsAtLeastFifteen) {
  const std::pair<size_t, int> cases[] = {{0, 15}, {1, 15}, {5, 15}, {8, 18}, {64, 74}};
  for (const auto& [devices, seconds] : cases)
    EXPECT_EQ(DefaultMaxAge(devices), std::chrono::seconds(seconds)) << devices;
}

class Watch : public ::testing::Test {
 protected:
  DisplayFile File(DisplayFile::State state = DisplayFile::State::Fresh) {
    DisplayFile file;
    file.state = state;
    if (state == DisplayFile::State::Fresh)
      file.records = records;
    return file;
  }
  void See(DisplayFile::State state = DisplayFile::State::Fresh) {
    watch.Observe(File(state), 2, now, std::chrono::system_clock::time_point(wall));
  }
  void Reply(size_t device, DateTime at) {
    records[device].LastReply = at;
    records[device].LinkLost = 0;
  }
  Freshness Of(size_t device) const { return watch.Of(device, now, 18s); }

  std::array<DeviceRecord, kMaxDevices> records{};
  GroupWatch watch;
  SteadyTime now{1h};
  std::chrono::seconds wall{1'800'000'000};
};

TEST_F(Watch, DataThatStopChangingGoStaleAfterMaxAgeWhateverTheWallClockSays) {
  Reply(0, 46000.5);
  Reply(1, 46000.5);
  records[1].OnBattery = 1;
  See();
  ASSERT_EQ(Of(0), Freshness::Fresh);
  // Device 0 keeps answering; device 1 goes silent on battery.
  for (int second = 1; second <= 18; ++second) {
    now += 1s;
    Reply(0, 46000.5 + second / 86400.0);
    See();
  }
  EXPECT_EQ(Of(0), Freshness::Fresh);
  EXPECT_EQ(Of(1), Freshness::Fresh);  // its last change was 18 s ago: not over MaxAge
  now += 1s;
  // The clocks go back an hour at the end of summer time: the record's own
  // time says nothing about its age.
  Reply(0, 46000.5 - 1 / 24.0);
  See();
  EXPECT_EQ(Of(0), Freshness::Fresh);
  EXPECT_EQ(Of(1), Freshness::Stale);
  ASSERT_NE(watch.Record(1), nullptr);
  EXPECT_EQ(watch.Record(1)->OnBattery, 1);
  // A reply makes it fresh at once; the kernel's own verdict stands above the rule.
  Reply(1, 46000.6);
  See();
  EXPECT_EQ(Of(1), Freshness::Fresh);
  records[1].LinkLost = 1;
  See();
  EXPECT_EQ(Of(1), Freshness::LinkLost);
}

TEST_F(Watch, ARestartedKernelsDevicesWaitMaxAgeForTheirFirstReply) {
  Reply(0, 46000.5);
  Reply(1, 46000.5);
  records[0].OnBattery = 1;
  See();
  EXPECT_FALSE(watch.KernelStartSeen());
  // The kernel stops: its file goes stale, nothing is known meanwhile.
  now += 3s;
  See(DisplayFile::State::Stale);
  EXPECT_EQ(Of(0), Freshness::NoData);
  // It starts again with every record empty.
  records = {};
  now += 2s;
  wall += 5s;
  See();
  ASSERT_TRUE(watch.KernelStartSeen());
  EXPECT_EQ(*watch.KernelStartSeen(), std::chrono::system_clock::time_point(wall));
  EXPECT_EQ(Of(0), Freshness::Restarting);
  ASSERT_NE(watch.Record(0), nullptr);
  EXPECT_EQ(watch.Record(0)->OnBattery, 1);  // the last known values
  EXPECT_FALSE(watch.KnownValuesStale(0, now, 18s));
  // Device 0 answers again; device 1 died across the restart.
  now += 10s;
  Reply(0, 46000.7);
  See();
  EXPECT_EQ(Of(0), Freshness::Fresh);
  EXPECT_EQ(Of(1), Freshness::Restarting);
  EXPECT_TRUE(watch.KnownValuesStale(1, now, 14s));  // known from 15 s ago
  now += 8s;
  See();
  EXPECT_EQ(Of(1), Freshness::Restarting);
  now += 1s;
  See();
  EXPECT_EQ(Of(1), Freshness::LinkLost);
}

TEST_F(Watch, AKernelThatClearsItsRecordsWithoutStoppingBeganAnew) {
  Reply(0, 46000.5);
  See();
  EXPECT_EQ(Of(1), Freshness::NeverHeard);  // listed, never answered, no start seen
  records = {};
  now += 1s;
  See();
  EXPECT_TRUE(watch.KernelStartSeen());
  EXPECT_EQ(Of(0), Freshness::Restarting);
  // A reader that comes upon a kernel that has just started counts that as a start too.
  GroupWatch fresh;
  fresh.Observe(File(), 2, now, std::chrono::system_clock::time_point(wall));
  EXPECT_EQ(fresh.Of(0, now, 18s), Freshness::Restarting);
  EXPECT_EQ(fresh.Record(0), nullptr);
  EXPECT_EQ(fresh.Of(0, now + 19s, 18s), Freshness::LinkLost);
}

// The one state the tray manager and the display program show by the rule.
TEST_F(Watch, TheStateAWatchingReaderShows) {
  auto state = [this](size_t device) { return WatchedStateOf(watch, device, now, 18s); };
  Reply(0, 46000.5);
  records[0].OnBattery = 1;
  See();
  EXPECT_EQ(state(0), DeviceState::OnBattery);
  EXPECT_EQ(state(1), DeviceState::LinkLost);  // never heard
  now += 19s;
  See();
  EXPECT_EQ(state(0), DeviceState::Stale);
  EXPECT_EQ(LookOf(DeviceState::Stale).textKey, std::string("Dsp38"));
  // As serious as a lost link, and the other states keep the severities that
  // the bridge's JSON API gives.
  EXPECT_EQ(Severity(DeviceState::Stale), Severity(DeviceState::LinkLost));
  EXPECT_EQ(Severity(DeviceState::Linked), 7);
  // A restart: the last known values while they are young enough, stale after.
  Reply(0, 46000.6);
  See();
  records = {};
  now += 10s;
  See();
  EXPECT_EQ(state(0), DeviceState::OnBattery);
  now += 9s;
  EXPECT_EQ(state(0), DeviceState::Stale);
  now += 10s;
  EXPECT_EQ(state(0), DeviceState::LinkLost);  // not heard within MaxAge of the start
  See(DisplayFile::State::Missing);
  EXPECT_EQ(state(0), DeviceState::NoData);
}

}  // namespace
}  // namespace korval
