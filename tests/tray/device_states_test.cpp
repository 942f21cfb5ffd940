// The worst state of all devices over the groups' real display files, and the
// icon and tool tip that show it.
#include "tray/device_states.h"

#include <gtest/gtest.h>

#include <QSystemTrayIcon>
#include <filesystem>

#include "common/formats/display_file.h"
#include "tests/tray/tray_fixture.h"

namespace korval::tray::testing {
namespace {

DeviceRecord Linked() {
  DeviceRecord record;
  record.LastReply = 46010.5;
  return record;
}

class DeviceStatesTest : public TrayTest {
 protected:
  // A group folder with `count` listed devices and a display file of records.
  void Group(uint16_t port, size_t count, const std::vector<DeviceRecord>& records) {
    const std::string folder = dataRoot + std::to_string(port) + "/";
    std::filesystem::create_directory(folder);
    std::string list;
    for (size_t i = 0; i < count; ++i) {
      list += "10.0.0." + std::to_string(i + 1) + "\r\n";
    }
    PutBytes(folder + "IPList.txt", list);
    std::array<DeviceRecord, kMaxDevices> table{};
    std::copy(records.begin(), records.end(), table.begin());
    const auto image = EncodeDisplayFile(table);
    PutBytes(folder + "DisData.Dat", std::string(image.begin(), image.end()));
  }
  DeviceStates Read(DeviceWatch& watch) {
    return watch.Read(dataRoot, clock.Monotonic(), std::chrono::system_clock::now());
  }
  void MakeStale(uint16_t port) {
    const std::string file = dataRoot + std::to_string(port) + "/DisData.Dat";
    std::filesystem::last_write_time(
        file, std::filesystem::last_write_time(file) - std::chrono::minutes(1));
  }
};

TEST_F(DeviceStatesTest, WorstStateOverAllGroups) {
  DeviceRecord onBattery = Linked();
  onBattery.OnBattery = 1;
  DeviceRecord fault = Linked();
  fault.UpsFault = 1;
  DeviceRecord lost = Linked();
  lost.LinkLost = 1;

  Group(7001, 3, {Linked(), Linked(), Linked()});
  PutBytes(dataRoot + "GroupList.txt", "7001\r\n");
  DeviceWatch watch;
  auto states = Read(watch);
  EXPECT_EQ(states.devices, 3);
  EXPECT_EQ(states.Worst(), TrayState::AllWell);
  EXPECT_EQ(states.Summary(), "All 3 devices on utility");

  // Records beyond the device list are not devices; a group listed twice
  // counts once.
  Group(7002, 2, {onBattery, fault, onBattery});
  PutBytes(dataRoot + "GroupList.txt", "7001\r\n7002\r\n07002\r\n0\r\n");
  states = Read(watch);
  EXPECT_EQ(states.devices, 5);
  EXPECT_EQ(states.onBatteryOrFault, 2);
  EXPECT_EQ(states.Worst(), TrayState::BatteryOrFault);
  EXPECT_EQ(states.Summary(), "2 of 5 devices on battery or with a fault");

  // A lost link, a device without a reply yet, and a kernel that stopped.
  Group(7003, 2, {lost, DeviceRecord{}});
  Group(7004, 4, {Linked(), Linked(), Linked(), Linked()});
  MakeStale(7004);
  PutBytes(dataRoot + "GroupList.txt", "7001\r\n7002\r\n7003\r\n7004\r\n7005\r\n");
  states = Read(watch);
  EXPECT_EQ(states.devices, 11);
  EXPECT_EQ(states.linkLost, 6);
  EXPECT_EQ(states.Worst(), TrayState::LinkLost);
  EXPECT_EQ(states.Summary(),
            "6 of 11 devices without link, 2 of 11 devices on battery or with a fault");
}

// A device that stops answering keeps its last record until the kernel
// declares the link lost; the tray counts it as stale once that record has
// not changed for longer than the group's MaxAge (2 devices: 15 s).
TEST_F(DeviceStatesTest, DataUnchangedForLongerThanMaxAgeAreStale) {
  DeviceRecord silent = Linked();
  silent.OnBattery = 1;
  DeviceRecord answering = Linked();
  Group(7001, 2, {silent, answering});
  PutBytes(dataRoot + "GroupList.txt", "7001\r\n");
  DeviceWatch watch;
  EXPECT_EQ(Read(watch).onBatteryOrFault, 1);

  for (int second = 1; second <= 16; ++second) {
    clock.Advance(std::chrono::seconds(1));
    answering.LastReply += 1.0 / 86400.0;
    Group(7001, 2, {silent, answering});
    const DeviceStates states = Read(watch);
    SCOPED_TRACE(second);
    EXPECT_EQ(states.stale, second > 15 ? 1 : 0);
    EXPECT_EQ(states.onBatteryOrFault, second > 15 ? 0 : 1);
  }
  const DeviceStates states = Read(watch);
  EXPECT_EQ(states.Worst(), TrayState::LinkLost);
  EXPECT_EQ(states.Summary(), "1 of 2 devices with stale data");

  // Its next reply makes it fresh again at once.
  silent.LastReply += 20.0 / 86400.0;
  Group(7001, 2, {silent, answering});
  EXPECT_EQ(Read(watch).stale, 0);
  EXPECT_EQ(Read(watch).Worst(), TrayState::BatteryOrFault);

  // A restarted kernel has heard neither yet: their last known values, not a
  // lost link, for MaxAge; then link lost, as for a device that died meanwhile.
  Group(7001, 2, {DeviceRecord{}, DeviceRecord{}});
  EXPECT_EQ(Read(watch).linkLost, 0);
  clock.Advance(std::chrono::seconds(15));
  EXPECT_EQ(Read(watch).Summary(), "1 of 2 devices on battery or with a fault");
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Read(watch).Summary(), "2 of 2 devices without link");
}

TEST_F(DeviceStatesTest, EachTickRedrawsIconAndToolTip) {
  WriteUserPath();
  DeviceRecord onBattery = Linked();
  onBattery.OnBattery = 1;
  Group(7001, 2, {Linked(), onBattery});
  PutBytes(dataRoot + "GroupList.txt", "7001\r\n");
  auto form = StartForm();
  EXPECT_EQ(form->CoolTrayIcon1()->toolTip(), QStringLiteral("KORVAL Manager"));
  form->Timer1Timer();
  EXPECT_EQ(form->States().Worst(), TrayState::BatteryOrFault);
  EXPECT_EQ(form->CoolTrayIcon1()->toolTip(),
            QStringLiteral("KORVAL Manager\n1 of 2 devices on battery or with a fault"));
  EXPECT_EQ(form->CoolTrayIcon1()->icon().pixmap(16).toImage(),
            StateIcon(TrayState::BatteryOrFault).pixmap(16).toImage());
  EXPECT_NE(StateIcon(TrayState::BatteryOrFault).pixmap(16).toImage(),
            StateIcon(TrayState::AllWell).pixmap(16).toImage());
  EXPECT_FALSE(StateIcon(TrayState::LinkLost).isNull());
}

}  // namespace
}  // namespace korval::tray::testing
