// The live view from crafted display files: the state of every flag in words
// and colour, every kind, the values and the age of the last reply, and a
// file whose kernel stopped rewriting it.
#include <QLabel>
#include <QTableWidget>
#include <filesystem>

#include "display/live_page.h"
#include "display/live_view.h"
#include "tests/display/display_fixture.h"

namespace korval::display::testing {
namespace {

// A device that answered 12 s before noon.
DeviceRecord Answering() {
  DeviceRecord r;
  r.DeviceKind = kKindVantrox;
  r.LastReply = kNoon - 12.0 / 86400.0;
  r.InputVoltage = 231;
  r.OutputVoltage = 229;
  r.OutputLoad = 37;
  r.BatteryCapacity = 98;
  r.RuntimeRemaining = 1800;
  r.BatteryTemperature = 27;
  r.InputFrequency = 50;
  r.BatteryDate = 46387;  // 2026-12-31
  return r;
}

class LiveViewTest : public DisplayTest {};

TEST_F(LiveViewTest, EveryStateInWordsAndColour) {
  struct Case {
    const char* name;
    void (*change)(DeviceRecord&);
    const char* state;
    QRgb colour;
  } cases[] = {
      {"linked", [](DeviceRecord&) {}, "on utility", 0x66bb6a},
      {"on battery", [](DeviceRecord& r) { r.OnBattery = 1; }, "on battery", 0xffca28},
      {"battery low", [](DeviceRecord& r) { r.OnBattery = r.BatteryLow = 1; }, "battery low",
       0xff7043},
      {"depleted", [](DeviceRecord& r) { r.BatteryDepleted = 1; }, "battery low", 0xff7043},
      {"fault before battery", [](DeviceRecord& r) { r.UpsFault = r.OnBattery = r.BatteryLow = 1; },
       "fault", 0xe53935},
      {"bypass flag", [](DeviceRecord& r) { r.BypassActive = 1; }, "bypass", 0x42a5f5},
      {"bypass mode", [](DeviceRecord& r) { r.OutputMode = 1; }, "bypass", 0x42a5f5},
      {"output off", [](DeviceRecord& r) { r.OutputOff = 1; }, "output off", 0xab47bc},
      {"link lost over all", [](DeviceRecord& r) { r.LinkLost = r.UpsFault = 1; }, "link lost",
       0x9e9e9e},
      {"never answered", [](DeviceRecord& r) { r = DeviceRecord{}; }, "no reply", 0x9e9e9e},
  };
  std::vector<DeviceRecord> records;
  std::vector<std::string> addresses;
  for (const Case& c : cases) {
    DeviceRecord r = Answering();
    c.change(r);
    records.push_back(r);
    addresses.push_back("127.0.1." + std::to_string(addresses.size() + 1));
  }
  PutGroup(7001, addresses, {"first"});
  PutRecords(7001, records);
  PutBytes(Root("GroupList.txt"), "7001\r\n");

  LivePage page(context);
  page.Refresh();
  QTableWidget* table = page.Table(7001);
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->rowCount(), static_cast<int>(std::size(cases)));
  for (int row = 0; row < table->rowCount(); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table->item(row, 3)->text(), QString::fromLatin1(c.state));
    EXPECT_EQ(table->item(row, 3)->background().color(), QColor(c.colour));
  }
  // A short name list: the address names the device, as the kernel does.
  EXPECT_EQ(table->item(0, 0)->text(), "first");
  EXPECT_EQ(table->item(1, 0)->text(), "127.0.1.2");
  EXPECT_EQ(page.Caption(7001)->text(), "Group 7001");
}

TEST_F(LiveViewTest, ValuesKindsAndTheAgeOfTheLastReply) {
  std::vector<DeviceRecord> records(4, Answering());
  records[0].DeviceKind = kKindUnidentified;
  records[1].DeviceKind = kKindAgent;
  records[3].DeviceKind = kKindSAgent;
  records[3].LastReply = kNoon - 3.0 / 86400.0;
  PutGroup(7002, {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4"}, {"a", "b", "c", "d"});
  PutRecords(7002, records);
  PutBytes(Root("GroupList.txt"), "7002\r\n");

  LivePage page(context);
  page.Refresh();
  QTableWidget* table = page.Table(7002);
  ASSERT_NE(table, nullptr);
  const char* kinds[] = {"not identified", "agent", "SNMP vantrox", "SNMP S Agent"};
  for (int row = 0; row < 4; ++row)
    EXPECT_EQ(table->item(row, 2)->text(), QString::fromLatin1(kinds[row])) << row;
  QStringList cells;
  for (int column = 4; column < table->columnCount(); ++column)
    cells << table->item(1, column)->text();
  EXPECT_EQ(cells.join("|"), "231|229|37|98|0:30|27|50|2026-12-31|12 s ago");
  EXPECT_EQ(table->item(3, 12)->text(), "3 s ago");

  // Readings past their physical range are left empty; the rest still show.
  records[2].InputVoltage = 6553;
  records[2].OutputLoad = 251;
  records[2].BatteryCapacity = 120;
  records[2].BatteryTemperature = 151;
  PutRecords(7002, records);
  page.Refresh();
  cells.clear();
  for (int column = 4; column < 11; ++column)
    cells << table->item(2, column)->text();
  EXPECT_EQ(cells.join("|"), "|229|||0:30||50");

  // The next tick, later: the same table, the age moved on.
  clock.Advance(std::chrono::seconds(5));
  page.Refresh();
  EXPECT_EQ(page.Table(7002), table);
  EXPECT_EQ(table->item(1, 12)->text(), "17 s ago");
}

// A device that stops answering keeps its last record until the kernel
// declares the link lost; once that record has not changed for longer than
// the group's MaxAge (2 devices: 15 s) the row says so, still with the last
// values and their age, and on a kernel's restart the last known values stay
// until they are that old.
TEST_F(LiveViewTest, DataUnchangedForLongerThanMaxAgeShowAsStale) {
  DeviceRecord silent = Answering();
  silent.OnBattery = 1;
  DeviceRecord answering = Answering();
  PutGroup(7001, {"127.0.1.1", "127.0.1.2"}, {"silent", "answering"});
  PutRecords(7001, {silent, answering});
  PutBytes(Root("GroupList.txt"), "7001\r\n");
  LivePage page(context);
  page.Refresh();
  QTableWidget* table = page.Table(7001);
  ASSERT_NE(table, nullptr);
  for (int second = 1; second <= 16; ++second) {
    clock.Advance(std::chrono::seconds(1));
    answering.LastReply += 1.0 / 86400.0;
    PutRecords(7001, {silent, answering});
    page.Refresh();
    SCOPED_TRACE(second);
    EXPECT_EQ(table->item(0, 3)->text(), second > 15 ? "stale" : "on battery");
    EXPECT_EQ(table->item(1, 3)->text(), "on utility");
  }
  EXPECT_EQ(table->item(0, 3)->background().color(), QColor(0xbcaaa4));
  EXPECT_EQ(table->item(0, 4)->text(), "231");
  EXPECT_EQ(table->item(0, 12)->text(), "28 s ago");

  // A restarted kernel: the last known values, fresh ones only.
  PutRecords(7001, {DeviceRecord{}, DeviceRecord{}});
  page.Refresh();
  EXPECT_EQ(table->item(0, 3)->text(), "stale");
  EXPECT_EQ(table->item(1, 3)->text(), "on utility");
  EXPECT_EQ(table->item(1, 4)->text(), "231");
  clock.Advance(std::chrono::seconds(16));
  page.Refresh();
  // Lost, in the words korvalctl gives it too: no reply since its kernel started.
  EXPECT_EQ(table->item(1, 3)->text(), "no reply");
  EXPECT_EQ(table->item(1, 3)->background().color(), QColor(0x9e9e9e));
  EXPECT_EQ(table->item(1, 4)->text(), "");
}

TEST_F(LiveViewTest, AGroupWithoutARunningKernelShowsNoData) {
  PutGroup(7001, {"127.0.1.1"}, {"ups"});
  PutGroup(7002, {"127.0.1.2"}, {"other"});
  DeviceRecord onBattery = Answering();
  onBattery.OnBattery = 1;
  PutRecords(7001, {onBattery});
  // Its kernel stopped rewriting it a minute ago.
  std::filesystem::last_write_time(
      Group(7001, "DisData.Dat"),
      std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
  PutBytes(Root("GroupList.txt"), "7001\r\n7002\r\n");

  LivePage page(context);
  page.Refresh();
  for (uint16_t port : {7001, 7002}) {
    SCOPED_TRACE(port);
    QTableWidget* table = page.Table(port);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->item(0, 3)->text(), "no data");
    EXPECT_EQ(table->item(0, 4)->text(), "");
    EXPECT_EQ(table->item(0, 12)->text(), "");
    EXPECT_EQ(page.Caption(port)->text(),
              QString("Group %1: no kernel is running, no data").arg(port));
  }

  // A group dropped from the list goes from the view.
  PutBytes(Root("GroupList.txt"), "7002\r\n");
  page.Refresh();
  EXPECT_EQ(page.Table(7001), nullptr);
  EXPECT_NE(page.Table(7002), nullptr);
}

}  // namespace
}  // namespace korval::display::testing
