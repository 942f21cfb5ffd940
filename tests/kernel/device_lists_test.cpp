// The device and name lists and the per-device "KORVAL.ini" on real files.
#include "kernel/device_lists.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/kernel/core_harness.h"

namespace korval::kernel {
namespace {

using korval::testing::GetBytes;
using korval::testing::PutBytes;
using testing::Lines;
using testing::ReadLinesOf;
namespace fs = std::filesystem;

class DeviceListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash matters, because file names and device folders are appended to this
    // string directly.
    group = temp.path() + "data/7001/";
    fs::create_directories(group);
    lists.SetGroupDirectory(group);
  }
  void Write(const std::vector<std::string>& devices, const std::vector<std::string>& names) {
    PutBytes(group + kDeviceListFileName, Lines(devices));
    PutBytes(group + kNameListFileName, Lines(names));
  }

  testing::TempFolder temp;
  std::string group;
  ManualClock clock{testing::kMarch15Noon};
  DeviceTable table{};
  std::vector<std::string> reports;
  FaultReports faults{[this](std::string_view m) { reports.emplace_back(m); }};
  // Must stay below clock, table and faults: members are initialised in declaration order, and
  // this one is constructed from those three.
  DeviceLists lists{clock, table, faults};
  // 2024-03-15 plus three years of days.
  const uint16_t defaultDate = 45366 + kBatteryLifeDays;
};

TEST_F(DeviceListsTest, SettingsFromKorvalIni) {
  struct Case {
    const char* ini;  // nullptr: no file
    uint8_t logEnable;
    uint16_t logInterval;
    uint16_t batteryDate;
  };
  // Numbers too big for their field keep only the low bits: Enable=257 becomes 257 - 256 = 1 and
  // Interval=65600 becomes 65600 - 65536 = 64. BatteryDate=65536 would be 0 in 16 bits, and the
  // result is the default date, just as when the key is absent.
  const Case cases[] = {
      {nullptr, 0, 60, defaultDate},
      {"[Record]\r\nEnable=257\r\nInterval=65600\r\n[Setting]\r\nBatteryDate=45000\r\n", 1, 64,
       45000},
      {"[Record]\r\nEnable=2\r\n", 2, 60, defaultDate},
      {"[Setting]\r\nBatteryDate=65536\r\n", 0, 60, defaultDate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini ? c.ini : "(no file)");
    // The folder goes first, or the date saved by the previous case would be read in place of the
    // default.
    fs::remove_all(group + "127.0.1.90");
    if (c.ini)
      PutBytes(group + "127.0.1.90/KORVAL.ini", c.ini);
    Write({"127.0.1.90"}, {"ups"});
    lists.LoadAtStartup();
    lists.LoadDeviceSettings();
    EXPECT_EQ(lists.Settings(0).LogEnable, c.logEnable);
    EXPECT_EQ(lists.Settings(0).LogInterval, c.logInterval);
    EXPECT_EQ(table.records[0].BatteryDate, c.batteryDate);
    // The default date is written back once and then read unchanged.
    const std::string saved = GetBytes(group + "127.0.1.90/KORVAL.ini");
    // The default depends on the clock. Two days later a freshly computed date would be higher by
    // 2, so an equal value shows that the saved one was read.
    clock.Advance(std::chrono::hours(48));
    lists.LoadDeviceSettings();
    EXPECT_EQ(table.records[0].BatteryDate, c.batteryDate);
    EXPECT_EQ(GetBytes(group + "127.0.1.90/KORVAL.ini"), saved);
    // The next case expects defaultDate again, which holds only for this start time.
    clock.Set(testing::kMarch15Noon);
  }
}

TEST_F(DeviceListsTest, LinesThatAreNotAddressesKeepTheirNumberButTouchNoFiles) {
  // From data/7001/ the first line would lead to x in the temp folder itself. The fifth has a
  // leading zero in its last part and the sixth a leading space; both are refused as addresses
  // too.
  Write({"../../x", "127.0.1.91", "..", "/tmp", "127.0.1.091", " 127.0.1.92"},
        {"a", "b", "c", "d", "e", "f"});
  lists.LoadAtStartup();
  lists.LoadDeviceSettings();
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(group)) {
    entries.push_back(entry.path().filename().string());
  }
  // A directory iterator gives entries in no fixed order.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries,
            (std::vector<std::string>{"127.0.1.91", kDeviceListFileName, kNameListFileName}));
  EXPECT_FALSE(fs::exists(temp.path() + "x"));
  // The refused line is still found by its text at index 0, so the address after it keeps index 1
  // and its place beside name "b".
  EXPECT_EQ(lists.FindDevice("../../x"), 0);
  EXPECT_EQ(lists.FindDevice("127.0.1.91"), 1);
  EXPECT_FALSE(lists.DeviceFolder(0).has_value());
  // Without a folder the device gets no default battery date either.
  EXPECT_EQ(table.records[0].BatteryDate, 0);
}

TEST_F(DeviceListsTest, OnlyTheFirst64LinesAreDevicesReportedOnce) {
  std::vector<std::string> devices;
  for (int i = 0; i < 70; ++i)
    devices.push_back("127.0.1." + std::to_string(100 + i));
  Write(devices, devices);
  lists.LoadAtStartup();
  // The second load meets the same surplus and must not add a second report.
  lists.LoadAtStartup();
  EXPECT_EQ(lists.DeviceCount(), kMaxDevices);
  EXPECT_EQ(lists.FindDevice("127.0.1.164"), -1);
  EXPECT_EQ(reports.size(), 1u);
  lists.AddDevice("127.0.1.200");
  EXPECT_EQ(lists.DeviceCount(), kMaxDevices);
  // With the table full, AddDevice leaves the file as it was: a rewrite from the 64 loaded devices
  // would have dropped six lines.
  EXPECT_EQ(ReadLinesOf(group + kDeviceListFileName).size(), 70u);
}

TEST_F(DeviceListsTest, AddDeviceRewritesBothListsAndPadsAShortNameList) {
  Write({"127.0.1.93", "127.0.1.94"}, {"first"});
  lists.LoadAtStartup();
  // A device without a line in the name list goes by its address.
  EXPECT_EQ(lists.Name(1), "127.0.1.94");
  lists.AddDevice("127.0.1.95");
  EXPECT_EQ(ReadLinesOf(group + kDeviceListFileName),
            (std::vector<std::string>{"127.0.1.93", "127.0.1.94", "127.0.1.95"}));
  EXPECT_EQ(ReadLinesOf(group + kNameListFileName),
            (std::vector<std::string>{"first", "127.0.1.94", "127.0.1.95"}));
  EXPECT_EQ(lists.FindDevice("127.0.1.95"), 2);
  // A learned device gets its settings at once, without a further LoadDeviceSettings call.
  EXPECT_EQ(table.records[2].BatteryDate, defaultDate);
  EXPECT_NE(GetBytes(group + "127.0.1.95/KORVAL.ini").find("BatteryDate="), std::string::npos);
}

TEST_F(DeviceListsTest, AddDeviceKeepsTheListsAlignedWhenTheyCannotBeSaved) {
  // There is one name too many. If "spare" stayed at index 1, it would become the name of the next
  // device learned.
  Write({"127.0.1.93"}, {"first", "spare"});
  lists.LoadAtStartup();
  fs::remove(group + kNameListFileName);
  fs::create_directory(group + kNameListFileName);  // a folder cannot be written as a file
  lists.AddDevice("127.0.1.96");
  lists.AddDevice("127.0.1.97");
  EXPECT_EQ(lists.Devices().size(), 3u);
  EXPECT_EQ(lists.Names(), (std::vector<std::string>{"first", "127.0.1.96", "127.0.1.97"}));
  EXPECT_EQ(reports.size(), 2u);  // each learned device names itself
}

TEST_F(DeviceListsTest, AReloadWithAFileMissingKeepsTheLists) {
  Write({"127.0.1.93", "127.0.1.94"}, {"a", "b"});
  lists.LoadAtStartup();
  fs::remove(group + kDeviceListFileName);
  EXPECT_FALSE(lists.Reload());
  // A repeated failure returns false again but is reported once.
  EXPECT_FALSE(lists.Reload());
  EXPECT_EQ(lists.DeviceCount(), 2u);
  EXPECT_EQ(reports.size(), 1u);
  Write({"127.0.1.98"}, {"c"});
  EXPECT_TRUE(lists.Reload());
  EXPECT_EQ(lists.Devices(), (std::vector<std::string>{"127.0.1.98"}));
}

}  // namespace
}  // namespace korval::kernel
