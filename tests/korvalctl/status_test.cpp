// The device table of "DisData.Dat" as a table and as JSON, read back by an
// independent parser.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>

#include <gmock/gmock.h>

#include "common/base/rfc3339.h"
#include "common/formats/display_file.h"
#include "common/formats/event_journal.h"
#include "common/formats/mail_handover.h"
#include "common/formats/trap_state.h"
#include "common/model/operator_text.h"
#include "tests/korvalctl/ctl_fixture.h"

namespace korval::ctl::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Writes a display file with chosen device records, runs korvalctl status and compares the plain
// table, the wide table and the JSON with those records. SetUp lays out the group, addresses and
// names; PutTable encodes a DeviceTable into DisData.Dat, whose lines of data pair with the
// address list by position. Parse reads the JSON with Qt, independently of the code that wrote it,
// while Lines and ColumnOf take the text tables apart. The watch tests replace waitOneSecond_ to
// change state between rounds without waiting. Files must be written before Ctl runs, and a
// rewrite renews the display file's age.
class StatusTest : public CtlTest {
 protected:
  void SetUp() override {
    folder_ = Group();
    PutBytes(root_ + "GroupList.txt", "7001\r\n");
    // Three addresses make three devices, however many records the display file holds.
    PutBytes(folder_ + "IPList.txt", "127.0.3.1\r\n127.0.3.2\r\n127.0.3.3\r\n");
    // Names are outside input: quotes, a backslash, a tab, an escape and a
    // byte that is not UTF-8; the third device has no name line.
    PutBytes(folder_ + "UPSNameList.txt", "Rack \"A\" \\ 1\r\nLab\t\x1b[2J\xff\r\n");
  }

  // Passing fewer bytes than the image holds writes a truncated file. bytes must not exceed
  // kDisplayFileSize, as the copy takes that many bytes from the start of the image.
  void PutTable(const DeviceTable& table, size_t bytes = kDisplayFileSize) {
    const auto image = EncodeDisplayFile(table.records);
    PutBytes(folder_ + "DisData.Dat", std::string(image.begin(), image.begin() + bytes));
  }

  // Bad JSON is reported as a failure but not thrown: the result is then an empty object, and
  // later lookups give nulls and zeros that fail their own checks.
  static QJsonObject Parse(const std::string& text) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    return doc.object();
  }

  std::string folder_;
};

TEST_F(StatusTest, JsonCarriesEveryFieldAndEscapesTheNames) {
  DeviceTable table;
  // The non-zero readings all differ, so a value that ended up under another field's name would be
  // noticed.
  auto& ups = table.records[0];
  ups.DeviceKind = kKindSAgent;
  ups.InputVoltage = 0;
  ups.OutputVoltage = 229;
  ups.InputFrequency = 0;
  ups.OutputFrequency = 50;
  ups.OutputLoad = 37;
  ups.BatteryCapacity = 81;
  ups.RuntimeRemaining = 1234;
  ups.BatteryTemperature = 28;
  ups.OnBattery = 1;
  ups.BatteryLow = 1;
  ups.UpsFault = 1;
  ups.BypassActive = 0;
  ups.OutputOff = 1;
  ups.LastReply = 45292.5;  // 2024-01-01 12:00:00
  table.records[1].DeviceKind = kKindAgent;
  table.records[1].LinkLost = 1;
  // The fraction of a day number is the time of day: .25 is 06:00, as .5 above is 12:00.
  table.records[1].LastReply = 45292.25;
  table.records[1].AgentAlarmA = 7;  // a flag filled from a status byte holds any value
  table.records[2].DeviceKind = 9;
  // Far beyond any calendar date, so the time has to come out as null and must not upset the
  // conversion.
  table.records[2].LastReply = 1e300;  // a damaged record
  // Record 3 is beyond the list and must not show.
  table.records[3].DeviceKind = kKindVantrox;
  PutTable(table);

  const Result r = Ctl({"status", "--json"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  const QJsonObject doc = Parse(r.out);
  const QJsonArray groups = doc["groups"].toArray();
  ASSERT_EQ(groups.size(), 1);
  EXPECT_EQ(groups[0]["group"].toInt(), 7001);
  EXPECT_TRUE(groups[0]["displayFile"].toBool());
  EXPECT_EQ(groups[0]["displayFileState"].toString().toStdString(), "fresh");
  const QJsonArray devices = groups[0]["devices"].toArray();
  // Follows the three lines of the address list; the filled record 3 must not add a device.
  ASSERT_EQ(devices.size(), 3);

  const QJsonObject first = devices[0].toObject();
  EXPECT_EQ(first["name"].toString().toStdString(), "Rack \"A\" \\ 1");
  EXPECT_EQ(first["address"].toString().toStdString(), "127.0.3.1");
  EXPECT_EQ(first["kind"].toString().toStdString(), "SNMP S Agent");
  EXPECT_EQ(first["kindCode"].toInt(), 3);
  EXPECT_EQ(first["link"].toString().toStdString(), "up");
  EXPECT_TRUE(first["onBattery"].toBool());
  EXPECT_TRUE(first["batteryLow"].toBool());
  EXPECT_TRUE(first["fault"].toBool());
  EXPECT_FALSE(first["bypass"].toBool());
  EXPECT_TRUE(first["outputOff"].toBool());
  EXPECT_EQ(first["inputVoltage"].toInt(), 0);
  EXPECT_EQ(first["outputVoltage"].toInt(), 229);
  EXPECT_EQ(first["outputFrequency"].toInt(), 50);
  EXPECT_EQ(first["load"].toInt(), 37);
  EXPECT_EQ(first["charge"].toInt(), 81);
  EXPECT_EQ(first["runTime"].toInt(), 1234);
  EXPECT_EQ(first["temperature"].toInt(), 28);
  // RFC 3339 with the offset of the local zone; the day number beside it
  // under its own name and its older one.
  const std::string last = first["lastReply"].toString().toStdString();
  EXPECT_TRUE(last.starts_with("2024-01-01T12:00:00")) << last;
  EXPECT_TRUE(ParseRfc3339(last).has_value()) << last;
  // 19 characters of date and time plus 6 of offset, such as +01:00. A bare Z for UTC would make
  // it 20.
  EXPECT_EQ(last.size(), 25u) << last;
  EXPECT_DOUBLE_EQ(first["lastReplyDayNumber"].toDouble(), 45292.5);
  EXPECT_DOUBLE_EQ(first["lastReplyValue"].toDouble(), 45292.5);
  // On battery, battery low, output off and fault are all set; the single state is the gravest of
  // them.
  EXPECT_EQ(first["state"].toString().toStdString(), "fault");
  EXPECT_EQ(first["stateText"].toString().toStdString(), "fault");
  // 1234 s are 20 minutes and 34 seconds; the text is h:mm and drops the seconds.
  EXPECT_EQ(first["runTimeText"].toString().toStdString(), "0:20");

  const QJsonObject second = devices[1].toObject();
  // The tab and the escape come back unchanged after JSON escaping, while the byte \xff, which
  // JSON text cannot carry, becomes the replacement character U+FFFD.
  EXPECT_EQ(second["name"].toString().toStdString(), "Lab\t\x1b[2J\xef\xbf\xbd");
  EXPECT_EQ(second["kind"].toString().toStdString(), "agent");
  EXPECT_EQ(second["link"].toString().toStdString(), "lost");
  EXPECT_TRUE(second["lastReply"].toString().toStdString().starts_with("2024-01-01T06:00:00"));

  const QJsonObject third = devices[2].toObject();
  // Without a name line the address serves as the name.
  EXPECT_EQ(third["name"].toString().toStdString(), "127.0.3.3");
  EXPECT_EQ(third["kind"].toString().toStdString(), "unknown");
  EXPECT_TRUE(third["lastReply"].isNull());
}

TEST_F(StatusTest, ShortOrMissingDisplayFileReadsAsAnEmptyTable) {
  DeviceTable table;
  table.records[0].DeviceKind = kKindAgent;
  table.records[0].LastReply = 45292.5;
  table.records[1].DeviceKind = kKindAgent;
  // 100 bytes less the 20 of record 1 make a record 80 bytes long. A record that is not whole is
  // treated as never filled, so its device is unidentified with no link, not half decoded.
  PutTable(table, 100);  // record 0 whole, record 1 cut after 20 bytes

  const QJsonArray devices =
      Parse(Ctl({"status", "7001", "--json"}).out)["groups"][0]["devices"].toArray();
  ASSERT_EQ(devices.size(), 3);
  EXPECT_EQ(devices[0]["kind"].toString().toStdString(), "agent");
  EXPECT_EQ(devices[1]["kind"].toString().toStdString(), "unidentified");
  EXPECT_EQ(devices[1]["link"].toString().toStdString(), "none");

  std::filesystem::remove(folder_ + "DisData.Dat");
  // With no display file the devices still appear, since they come from the address list; just
  // displayFile turns false.
  const QJsonObject doc = Parse(Ctl({"status", "--json"}).out);
  EXPECT_FALSE(doc["groups"][0]["displayFile"].toBool());
  EXPECT_EQ(doc["groups"][0]["devices"].toArray().size(), 3);
  EXPECT_THAT(Ctl({"status"}).out, HasSubstr("is its kernel running?"));
}

// Splits at newlines and drops them. A newline at the very end adds no empty line, so the line
// counts in the tests are the visible rows.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The terminal column at which text starts in line.
size_t ColumnOf(const std::string& line, const std::string& text) {
  // find gives a byte offset, which is no column once a line holds wide characters or an ellipsis,
  // so the text before it is measured. The ellipsis, for example, is three bytes but one column.
  // Text that does not occur gives npos.
  const size_t at = line.find(text);
  return at == std::string::npos ? at : DisplayWidth(line.substr(0, at));
}

TEST_F(StatusTest, TableFitsEightyColumnsAndCutsOnlyTheName) {
  // The first address has the full 15 characters of an IPv4 address. Together with the widest
  // readings below it leaves the name as the one column that can give way.
  PutBytes(folder_ + "IPList.txt", "192.168.100.200\r\n127.0.3.2\r\n");
  PutBytes(folder_ + "UPSNameList.txt",
           "Server room north, rack 12, the big UPS beside the door\x1b[2J\r\nLab\r\n");
  DeviceTable table;
  auto& ups = table.records[0];
  ups.DeviceKind = kKindVantrox;
  ups.OnBattery = 1;
  ups.BatteryLow = 1;
  ups.InputVoltage = 1000;
  ups.OutputVoltage = 230;
  ups.OutputLoad = 100;
  ups.BatteryCapacity = 100;
  ups.RuntimeRemaining = 65535;
  ups.LastReply = 45292.5 - 30.0 / 86400;  // 30 s before the clock's now
  PutTable(table);

  const Result r = Ctl({"status"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  // The name holds a terminal escape, which must not reach the terminal from a text table.
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b")));
  const auto lines = Lines(r.out);
  // The group line, the column titles and two devices; the tests below index the rows in this
  // order.
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines)
    EXPECT_LE(DisplayWidth(line), 80u) << line;
  // Columns start at the same terminal column in the header and every row.
  const size_t state = ColumnOf(lines[1], "State");
  // The name before this column is cut in one row and short in the other, so equal columns prove
  // the padding counts what is displayed.
  EXPECT_EQ(ColumnOf(lines[2], "battery low"), state);
  EXPECT_EQ(ColumnOf(lines[3], "no reply"), state);
  EXPECT_TRUE(lines[2].starts_with("Server")) << lines[2];
  EXPECT_THAT(lines[2], HasSubstr("\xe2\x80\xa6 192.168.100.200"));  // cut with an ellipsis
  EXPECT_THAT(lines[2], HasSubstr("vantrox"));
  EXPECT_THAT(lines[2], HasSubstr("1000"));
  EXPECT_THAT(lines[2], HasSubstr("100%"));
  // 65535 s are 18 hours, 12 minutes and 15 seconds.
  EXPECT_THAT(lines[2], HasSubstr(" 18:12 "));  // h:mm
  EXPECT_TRUE(lines[2].ends_with(" 30s")) << lines[2];
  // A device without any reply has no values to show.
  EXPECT_THAT(lines[3], Not(HasSubstr("0%")));
  EXPECT_TRUE(lines[3].ends_with(" -")) << lines[3];
}

// The table's widths: Chinese names take two columns a character.
TEST(DisplayWidthTest, CountsTerminalColumnsAndCutsWithinThem) {
  // Text that fits is returned as it is, even when it fills the width exactly. Otherwise the
  // ellipsis takes one of the columns: "abcdef" cut to 4 keeps three letters. The name of four
  // Chinese characters and UPS is 4 * 2 + 3 = 11 wide; at 6, two characters and the ellipsis take
  // 5, and a third would need 7.
  struct Case {
    std::string text;
    size_t width;
    size_t cutTo;
    std::string cut;
  } cases[] = {
      {"Lab", 3, 10, "Lab"},
      {"abcdef", 6, 4, "abc\xe2\x80\xa6"},
      {"\xe6\x9c\xba\xe6\x88\xbf", 4, 4, "\xe6\x9c\xba\xe6\x88\xbf"},  // 机房
      // 机房一号UPS: the third wide character would pass 6 columns with the ellipsis
      {"\xe6\x9c\xba\xe6\x88\xbf\xe4\xb8\x80\xe5\x8f\xb7UPS", 11, 6,
       "\xe6\x9c\xba\xe6\x88\xbf\xe2\x80\xa6"},
      {"e\xcc\x81", 1, 1, "e\xcc\x81"},  // e and a combining acute accent
      {"\xff\xfe", 2, 2, "\xff\xfe"},    // not UTF-8: a column each
      // an overlong form and a surrogate are no UTF-8 either: a column per byte
      {"\xe0\x80\x80\xed\xa0\x80", 6, 6, "\xe0\x80\x80\xed\xa0\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DisplayWidth(c.text), c.width);
    EXPECT_EQ(CutToWidth(c.text, c.cutTo), c.cut);
  }
}

TEST_F(StatusTest, WideCharactersKeepTheColumnsInLine) {
  PutBytes(folder_ + "UPSNameList.txt",
           "\xe6\x9c\xba\xe6\x88\xbf\xe4\xb8\x80\xe5\x8f\xb7UPS\r\nLab\r\n");
  // The records stay at their defaults, because this test is about the position of the columns and
  // not their contents.
  DeviceTable table;
  PutTable(table);
  const auto lines = Lines(Ctl({"status"}).out);
  // Group line, titles and three devices. The third has no name line and shows its address in the
  // name column.
  ASSERT_EQ(lines.size(), 5u);
  const size_t address = ColumnOf(lines[1], "Address");
  EXPECT_EQ(ColumnOf(lines[2], "127.0.3.1"), address);
  EXPECT_EQ(ColumnOf(lines[3], "127.0.3.2"), address);
  EXPECT_EQ(address, 13u);  // 11 columns of the name and two blanks
}

TEST_F(StatusTest, StateInWordsIsTheWorstConditionOfEachDevice) {
  struct Case {
    const char* state;
    std::function<void(DeviceRecord&)> set;
  };
  // Several cases also set a milder condition, as fault does with output off and link lost with
  // fault. The graver word must win, so the list pins the order of precedence. A last reply of 0
  // means that the device never answered.
  const std::vector<Case> cases = {
      {"on utility", [](DeviceRecord&) {}},
      {"on battery", [](DeviceRecord& r) { r.OnBattery = 1; }},
      {"battery low", [](DeviceRecord& r) { r.OnBattery = 1, r.BatteryLow = 1; }},
      {"bypass", [](DeviceRecord& r) { r.BypassActive = 1; }},
      {"output off", [](DeviceRecord& r) { r.OutputOff = 1, r.OnBattery = 1; }},
      {"fault", [](DeviceRecord& r) { r.UpsFault = 1, r.OutputOff = 1; }},
      {"link lost", [](DeviceRecord& r) { r.LinkLost = 1, r.UpsFault = 1; }},
      {"no reply", [](DeviceRecord& r) { r.LastReply = 0; }},
  };
  std::string addresses;
  DeviceTable table;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Adds one address per case, so case i is device i, record i and output row i + 2.
    addresses += "127.0.3." + std::to_string(i + 1) + "\r\n";
    table.records[i].DeviceKind = kKindAgent;
    table.records[i].LastReply = 45292.5;
    cases[i].set(table.records[i]);
  }
  PutBytes(folder_ + "IPList.txt", addresses);
  // Empties the names from SetUp; the devices then go by their addresses, which contain none of
  // the state words searched for.
  PutBytes(folder_ + "UPSNameList.txt", "");
  PutTable(table);
  const auto lines = Lines(Ctl({"status"}).out);
  ASSERT_EQ(lines.size(), cases.size() + 2);
  const size_t state = ColumnOf(lines[1], "State");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].state);
    // Comparing columns and not just presence shows that the word stands under the State title.
    EXPECT_EQ(ColumnOf(lines[i + 2], cases[i].state), state) << lines[i + 2];
  }
}

// A kernel that stopped leaves its last table behind; none of it may show.
TEST_F(StatusTest, StaleDisplayFileShowsNoDataForEveryDevice) {
  DeviceTable table;
  for (auto& r : table.records) {
    // Each record looks alive and on battery with a telling voltage of 231, so anything that leaks
    // from the old table is easy to find.
    r.DeviceKind = kKindAgent, r.OnBattery = 1, r.InputVoltage = 231, r.LastReply = 45292.5;
  }
  PutTable(table);
  // Dates the file back by 12 seconds. This has to follow PutTable, since writing the file would
  // renew its time.
  std::filesystem::last_write_time(
      folder_ + "DisData.Dat",
      std::filesystem::file_time_type::clock::now() - std::chrono::seconds(12));

  const Result r = Ctl({"status"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "group 7001, 3 devices (\"DisData.Dat\" 12 s old: is its kernel running?)");
  // Starts at 2 to pass over the group line and the titles.
  for (size_t i = 2; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], HasSubstr("no data"));
    EXPECT_THAT(lines[i], Not(HasSubstr("231")));
    EXPECT_THAT(lines[i], Not(HasSubstr("battery")));
  }
  EXPECT_THAT(Ctl({"status", "--wide"}).out, Not(HasSubstr("231")));

  const QJsonObject group = Parse(Ctl({"status", "--json"}).out)["groups"][0].toObject();
  // The file exists, so displayFile stays true; displayFileState is what tells a stale table from
  // a fresh one.
  EXPECT_TRUE(group["displayFile"].toBool());
  EXPECT_EQ(group["displayFileState"].toString().toStdString(), "stale");
  const QJsonObject first = group["devices"][0].toObject();
  // Stale flags and readings are reset to false and 0, not passed on as the last known values, and
  // the time of the last reply is null.
  EXPECT_FALSE(first["onBattery"].toBool());
  EXPECT_EQ(first["inputVoltage"].toInt(), 0);
  EXPECT_TRUE(first["lastReply"].isNull());

  std::filesystem::remove(folder_ + "DisData.Dat");
  const auto missing = Lines(Ctl({"status"}).out);
  // A missing file leads to the same "no data" in the device rows as a stale one.
  EXPECT_THAT(missing[2], HasSubstr("no data"));
}

TEST_F(StatusTest, WideTableShowsEveryField) {
  DeviceTable table;
  table.records[0].DeviceKind = kKindVantrox;
  table.records[0].OnBattery = 1;
  // 3725 s are 1 hour, 2 minutes and 5 seconds, shown as 1:02 below.
  table.records[0].RuntimeRemaining = 3725;
  table.records[0].OutputFrequency = 50;
  table.records[0].BatteryTemperature = 28;
  table.records[0].LastReply = 45292.5;
  PutTable(table);

  const Result r = Ctl({"status", "--wide"});
  ASSERT_EQ(r.code, kExitOk);
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 5u);
  for (const char* title : {"#", "Link", "OnBat", "BatLow", "Fault", "Bypass", "OutOff", "InHz",
                            "OutHz", "TempC", "Last reply", "Age"}) {
    EXPECT_THAT(lines[1], HasSubstr(title));
  }
  const size_t kind = lines[1].find("Kind");
  EXPECT_EQ(lines[2].find("SNMP vantrox"), kind);
  // The second device has a default record, so its kind was never determined.
  EXPECT_EQ(lines[3].find("not identified"), kind);
  EXPECT_THAT(lines[2], HasSubstr("on battery"));
  EXPECT_THAT(lines[2], HasSubstr("yes"));
  EXPECT_THAT(lines[2], HasSubstr(" 1:02 "));
  EXPECT_THAT(lines[2], HasSubstr("2024-01-01 12:00:00"));
}

TEST_F(StatusTest, ReadingsPastTheirPhysicalRangeAreUnknown) {
  DeviceTable table;
  auto& ups = table.records[0];
  ups.DeviceKind = kKindVantrox;
  // Four readings lie past their range, such as a charge of 101 percent, while the output voltage
  // of 230 is plausible. They are judged one by one: a bad reading must not take the good one with
  // it.
  ups.InputVoltage = 6553;
  ups.OutputVoltage = 230;
  ups.OutputLoad = 251;
  ups.BatteryCapacity = 101;
  ups.BatteryTemperature = 151;
  ups.LastReply = 45292.5;
  PutTable(table);

  const QJsonObject doc = Parse(Ctl({"status", "--json"}).out);
  const QJsonObject first =
      doc["groups"].toArray()[0].toObject()["devices"].toArray()[0].toObject();
  // Unknown is null and not 0, so a reader can tell it from a real zero such as the input voltage
  // during an outage.
  for (const char* unknown : {"inputVoltage", "load", "charge", "temperature"})
    EXPECT_TRUE(first[unknown].isNull()) << unknown;
  EXPECT_EQ(first["outputVoltage"].toInt(), 230);

  const auto lines = Lines(Ctl({"status"}).out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[2], Not(HasSubstr("6553")));
  EXPECT_THAT(lines[2], Not(HasSubstr("251")));
  EXPECT_THAT(lines[2], HasSubstr("230"));
  // The text table marks an unknown reading with a question mark in place of the number.
  EXPECT_THAT(lines[2], HasSubstr("?"));
}

TEST_F(StatusTest, WatchDrawsEachRoundAndClearsOnlyATerminal) {
  int rounds = 0;
  // Takes the place of the wait between rounds; returning false ends the watch. It gives true,
  // true, false, and as a table is drawn before each wait, three calls mean three tables.
  waitOneSecond_ = [&] { return ++rounds < 3; };
  const Result r = Ctl({"status", "--watch"});
  EXPECT_EQ(r.code, kExitOk);
  EXPECT_EQ(rounds, 3);
  // Output that goes to a file or a pipe must stay free of the clear-screen sequence.
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b[2J")));
  size_t frames = 0;
  // The group line opens each drawn table, so counting it counts the rounds.
  for (size_t at = r.out.find("group 7001"); at != std::string::npos;
       at = r.out.find("group 7001", at + 1)) {
    ++frames;
  }
  EXPECT_EQ(frames, 3u);

  terminal_ = true;
  // The hook holds rounds by reference. Without the reset its count would go on from 3 and the
  // watch would end after the first table.
  rounds = 0;
  const Result tty = Ctl({"status", "--watch"});
  // On a terminal the cursor goes home and the screen is cleared before the first table as well.
  EXPECT_TRUE(tty.out.starts_with("\x1b[H\x1b[2Jgroup 7001"));
}

// While watching, a device whose record stays the same for longer than the
// group's MaxAge (3 devices: 15 s) is stale; the others keep their state.
TEST_F(StatusTest, WatchShowsADeviceWhoseRecordStopsChangingAsStale) {
  DeviceTable table;
  for (auto& record : table.records)
    record.LastReply = 45292.5;
  table.records[0].OnBattery = 1;
  PutTable(table);
  int rounds = 0;
  waitOneSecond_ = [&] {
    // Tables are drawn at 0, 8 and 16 seconds. The second is within the 15 seconds allowed, the
    // third past them.
    clock_.Advance(std::chrono::seconds(8));
    // Devices 1 and 2 answer again; device 0 has gone silent on battery.
    for (size_t i = 1; i < 3; ++i)
      table.records[i].LastReply += 8.0 / 86400;
    // The file is rewritten each round with new reply times for devices 1 and 2, so device 0's
    // record is the one that stands still.
    PutTable(table);
    return ++rounds < 3;
  };
  const std::string out = Ctl({"status", "--watch"}).out;
  // Finds the start of the third table by searching for the group line three times, each search
  // beginning just past the previous match.
  const size_t third =
      out.find("group 7001", out.find("group 7001", out.find("group 7001") + 1) + 1);
  ASSERT_NE(third, std::string::npos) << out;
  // At 0 and 8 s on battery, at 16 s stale.
  EXPECT_THAT(out.substr(0, third), HasSubstr("on battery"));
  EXPECT_THAT(out.substr(0, third), Not(HasSubstr("stale")));
  // Counted from the third table on: row 0 is its group line, row 1 the titles, and rows 2 to 4
  // the devices.
  const auto lines = Lines(out.substr(third));
  ASSERT_GE(lines.size(), 5u) << out;
  EXPECT_THAT(lines[2], HasSubstr("stale"));
  EXPECT_THAT(lines[3], HasSubstr("on utility"));
  EXPECT_THAT(lines[4], HasSubstr("on utility"));
  // A single look cannot tell.
  EXPECT_THAT(Ctl({"status"}).out, HasSubstr("on battery"));
}

TEST_F(StatusTest, TheMailStateOfTheServiceInBothForms) {
  // An empty table still gives the group a current display file, leaving the mail state as the one
  // thing that varies here.
  PutTable(DeviceTable{});
  EXPECT_THAT(Ctl({"status"}).out, Not(HasSubstr("mail:"))) << "no service, no mail line";
  // The key is null while the service has left no state file, so a script can tell that from mail
  // being switched off.
  EXPECT_TRUE(Parse(Ctl({"status", "--json"}).out)["mail"].isNull());

  MailState state;
  state.mailOn = true;
  state.queued = 12;
  state.lastMailTime = "2026-12-19T10:00:05+01:00";
  state.lastResult = "transient";
  state.lastReply = "451 4.3.0 try again later";
  state.nextTry = "2026-12-19T10:00:35+01:00";
  PutBytes(root_ + "MailState.json", FormatState(state));
  const Result text = Ctl({"status"});
  ASSERT_EQ(text.code, kExitOk) << text.err;
  // Broken at a blank to fit 80 columns.
  EXPECT_THAT(text.out, HasSubstr("mail: on, 12 queued, last mail 2026-12-19T10:00:05+01:00 "
                                  "transient: 451 4.3.0\n  try again later, next try "
                                  "2026-12-19T10:00:35+01:00\n"));
  // The line break inside the reply belongs to the text form; JSON carries the reply as one
  // unbroken string.
  const QJsonObject mail = Parse(Ctl({"status", "--json"}).out)["mail"].toObject();
  EXPECT_EQ(mail["on"].toBool(), true);
  EXPECT_EQ(mail["queued"].toInt(), 12);
  EXPECT_EQ(mail["lastResult"].toString(), "transient");
  EXPECT_EQ(mail["lastReply"].toString(), "451 4.3.0 try again later");
  EXPECT_EQ(mail["nextTry"].toString(), "2026-12-19T10:00:35+01:00");
}

TEST_F(StatusTest, TheTrapReceiversCountsInBothForms) {
  PutTable(DeviceTable{});
  // Neither form invents zero counts for a receiver that has written no state: the text has no
  // line and the JSON a null.
  EXPECT_THAT(Ctl({"status"}).out, Not(HasSubstr("traps:"))) << "no receiver, no traps line";
  EXPECT_TRUE(Parse(Ctl({"status", "--json"}).out)["traps"].isNull());

  TrapState state;
  // In order the group, received, dropped and polls. The numbers all differ, so a mix-up between
  // them shows in both forms below.
  state.groups = {{7001, 12, 3, 9}};
  // Kept apart from the groups, because a sender that is not listed belongs to none of them.
  state.unlisted = 4;
  PutBytes(root_ + "TrapState.json", EncodeTrapState(state));
  EXPECT_THAT(Ctl({"status"}).out,
              HasSubstr("traps: 7001 12 received, 3 dropped, 9 polls; 4 from unlisted senders\n"));
  const QJsonObject traps = Parse(Ctl({"status", "--json"}).out)["traps"].toObject();
  EXPECT_EQ(traps["unlisted"].toInt(), 4);
  const QJsonObject group = traps["groups"].toArray()[0].toObject();
  EXPECT_EQ(group["group"].toInt(), 7001);
  EXPECT_EQ(group["received"].toInt(), 12);
  EXPECT_EQ(group["dropped"].toInt(), 3);
  EXPECT_EQ(group["polls"].toInt(), 9);
}

TEST_F(StatusTest, UnknownGroupOrArgumentIsAnError) {
  // 7002 is a well-formed group that this root does not have, hence kExitFailed. The two below are
  // wrong command lines, a word that is no group number and an unknown option, hence kExitUsage.
  EXPECT_EQ(Ctl({"status", "7002"}).code, kExitFailed);
  EXPECT_EQ(Ctl({"status", "abc"}).code, kExitUsage);
  EXPECT_EQ(Ctl({"status", "--wider"}).code, kExitUsage);
}

}  // namespace
}  // namespace korval::ctl::testing
