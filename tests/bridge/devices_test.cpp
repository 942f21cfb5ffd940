// The devices as the bridge reads them from the groups' files, their UPS
// names and the NUT variables made from their records.
#include <filesystem>

#include "bridge/devices.h"
#include "bridge/variables.h"
#include "tests/bridge/bridge_fixture.h"

namespace korval::bridge::testing {
namespace {

using Devices = BridgeTest;

TEST_F(Devices, EveryGroupOfTheListWithItsDevicesInListOrder) {
  Group(7001, {"127.0.0.5", "bogus", "127.0.0.7"}, {"first", "second"});
  Group(7002, {"127.0.0.9"}, {"other"});
  PutBytes(dataRoot + "GroupList.txt", "7002\r\n7001\r\n0\r\n7002\r\nabc\r\n99999\r\n");
  std::array<DeviceRecord, kMaxDevices> records{};
  records[0] = Answering(clock.Now());
  records[2] = Answering(clock.Now());
  records[2].InputVoltage = 111;
  Display(7001, records);

  const DeviceView view = ReadDevices(dataRoot, std::chrono::system_clock::now());
  // 7002, 7001 and the 7000 that a line which is no number stands for; 0 and
  // 99999 name no group.
  EXPECT_EQ(view.groups, 3u);
  EXPECT_EQ(view.unreadableFiles, 1u);  // no folder of group 7000 yet
  ASSERT_EQ(view.devices.size(), 4u);
  EXPECT_EQ(view.devices[0].upsName, "other");
  EXPECT_FALSE(view.devices[0].hasData);  // its display file is still empty
  const UpsDevice& first = view.devices[1];
  EXPECT_EQ(first.upsName, "first");
  EXPECT_TRUE(first.hasData);
  // The line that is no address is a device the kernel never hears, under
  // its number; the third line keeps its device number and so its record,
  // and the shorter name list names it by its address.
  const UpsDevice& bogus = view.devices[2];
  EXPECT_EQ(bogus.upsName, "second");
  EXPECT_FALSE(bogus.hasData);
  const UpsDevice& third = view.devices[3];
  EXPECT_EQ(third.number, 2u);
  EXPECT_EQ(third.displayName, "127.0.0.7");
  EXPECT_EQ(third.upsName, "127.0.0.7");
  EXPECT_EQ(third.record.InputVoltage, 111);
  EXPECT_EQ(view.Find("127.0.0.7"), &third);
  EXPECT_EQ(view.Find("nobody"), nullptr);
}

TEST_F(Devices, AStoppedKernelsDevicesHaveNoData) {
  Group(7001, {"127.0.0.5"}, {"ups"});
  std::array<DeviceRecord, kMaxDevices> records{};
  records[0] = Answering(clock.Now());
  Display(7001, records);
  ASSERT_TRUE(ReadDevices(dataRoot, std::chrono::system_clock::now()).devices[0].hasData);
  // Not rewritten for longer than the kernel's tick allows.
  const auto display = std::filesystem::path(GroupFolder(7001) + "DisData.Dat");
  std::filesystem::last_write_time(display, std::filesystem::last_write_time(display) - 10s);
  const DeviceView stale = ReadDevices(dataRoot, std::chrono::system_clock::now());
  EXPECT_FALSE(stale.devices[0].hasData);
  EXPECT_EQ(stale.devices[0].record.InputVoltage, 0);
  std::filesystem::remove(display);
  EXPECT_FALSE(ReadDevices(dataRoot, std::chrono::system_clock::now()).devices[0].hasData);
}

TEST(UpsNames, FromTheDisplayNameWhereTheProtocolAllowsIt) {
  struct Case {
    uint16_t group;
    const char* address;
    const char* displayName;
    size_t number;
    const char* upsName;
  };
  const std::string tooLong(65, 'a');
  const Case cases[] = {
      {7001, "10.0.0.1", "Server-room_UPS.1", 0, "Server-room_UPS.1"},
      {7001, "10.0.0.2", "Lab UPS", 1, "7001-10.0.0.2"},            // a blank
      {7001, "10.0.0.3", "ups@home", 2, "7001-10.0.0.3"},           // would read as a host
      {7001, "10.0.0.4", "-dash", 3, "7001-10.0.0.4"},              // not a letter or digit first
      {7002, "10.0.0.5", "Server-room_UPS.1", 0, "7002-10.0.0.5"},  // taken in group 7001
      {7002, "10.0.0.6", "7002-10.0.0.7", 1, "7002-10.0.0.7"},
      {7002, "10.0.0.7", "x", 2, "x"},
      {7002, "10.0.0.8", "7002-10.0.0.7", 3, "7002-10.0.0.8"},
      {7002, "10.0.0.8", "Lab UPS", 4, "7002-10.0.0.8-4"},  // the same address twice
      {7003, "10.0.0.9", tooLong.c_str(), 0, "7003-10.0.0.9"},
      {7003, "10.0.0.10", "", 1, "7003-10.0.0.10"},  // an empty name line
      {7003, "", "", 2, "7003-2"},                   // a line that is no address
      // Clients ask without regard to case: one name in two spellings is one name.
      {7003, "10.0.1.1", "UPS-a", 3, "UPS-a"},
      {7003, "10.0.1.2", "ups-A", 4, "7003-10.0.1.2"},
  };
  std::vector<UpsDevice> devices;
  for (const Case& c : cases) {
    UpsDevice d;
    d.group = c.group;
    d.address = c.address;
    d.displayName = c.displayName;
    d.number = c.number;
    devices.push_back(d);
  }
  AssignUpsNames(devices);
  for (size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(cases[i].displayName);
    EXPECT_EQ(devices[i].upsName, cases[i].upsName);
  }
}

TEST(UpsStatus, FromTheFlagsOfTheRecord) {
  const int32_t today = 46000;
  struct Case {
    const char* what;
    void (*set)(DeviceRecord&);
    const char* status;
  };
  const Case cases[] = {
      {"nothing", [](DeviceRecord&) {}, "OL"},
      {"on battery", [](DeviceRecord& r) { r.OnBattery = 1; }, "OB"},
      {"low", [](DeviceRecord& r) { r.OnBattery = r.BatteryLow = 1; }, "OB LB"},
      {"depleted", [](DeviceRecord& r) { r.OnBattery = r.BatteryDepleted = 1; }, "OB LB"},
      {"battery due today", [](DeviceRecord& r) { r.BatteryDate = 46000; }, "OL RB"},
      {"battery due tomorrow", [](DeviceRecord& r) { r.BatteryDate = 46001; }, "OL"},
      {"bypass flag", [](DeviceRecord& r) { r.BypassActive = 1; }, "OL BYPASS"},
      {"bypass mode", [](DeviceRecord& r) { r.OutputMode = 1; }, "OL BYPASS"},
      {"booster", [](DeviceRecord& r) { r.OutputMode = 2; }, "OL BOOST"},
      {"reducer", [](DeviceRecord& r) { r.OutputMode = 3; }, "OL TRIM"},
      {"output off", [](DeviceRecord& r) { r.OutputOff = 1; }, "OL OFF"},
      {"fault", [](DeviceRecord& r) { r.UpsFault = 1; }, "OL ALARM"},
      {"agent alarm", [](DeviceRecord& r) { r.AgentAlarmB = 1; }, "OL ALARM"},
      {"enterprise alarm", [](DeviceRecord& r) { r.EntAlarm[7] = 1; }, "OL ALARM"},
      {"general alarm 5 replies", [](DeviceRecord& r) { r.EntStatusCount = 5; }, "OL"},
      {"general alarm 6 replies", [](DeviceRecord& r) { r.EntStatusCount = 6; }, "OL ALARM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceRecord r;
    c.set(r);
    EXPECT_EQ(UpsStatus(r, today), c.status);
  }
}

TEST(DeviceVariables, ThreePhaseValuesOnlyFromSAgentCards) {
  UpsDevice device;
  device.hasData = true;
  device.record = Answering(46000.5);
  device.record.BatteryTemperature = 0;  // more than 80, or none: unknown
  device.record.UpsFault = 1;
  device.record.EntValue1 = 231;
  device.record.EntByte3 = 40;
  auto find = [](const std::vector<NutVariable>& vs, const char* name) -> std::string {
    for (const auto& v : vs) {
      if (v.name == name)
        return v.value;
    }
    return "(none)";
  };
  auto agent = DeviceVariables(device, 46000.5);
  EXPECT_EQ(find(agent, "input.L1-N.voltage"), "(none)");
  EXPECT_EQ(find(agent, "battery.temperature"), "(none)");
  EXPECT_EQ(find(agent, "ups.alarm"), "UPS fault");
  device.record.DeviceKind = kKindSAgent;
  auto card = DeviceVariables(device, 46000.5);
  EXPECT_EQ(find(card, "input.phases"), "3");
  EXPECT_EQ(find(card, "input.L1-N.voltage"), "231");
  EXPECT_EQ(find(card, "output.L3.power.percent"), "40");
  device.hasData = false;
  EXPECT_TRUE(DeviceVariables(device, 46000.5).empty());
}

}  // namespace
}  // namespace korval::bridge::testing
