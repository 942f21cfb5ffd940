// The device table of "DisData.Dat" as a table and as JSON, read back by an
// independent parser.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gmock/gmock.h>

#include "common/display_file.h"
#include "tests/korvalctl/ctl_fixture.h"

namespace korval::ctl::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class StatusTest : public CtlTest {
 protected:
  void SetUp() override {
    folder_ = Group();
    Put(root_ + "GroupList.txt", "7001\r\n");
    Put(folder_ + "IPList.txt", "127.0.3.1\r\n127.0.3.2\r\n127.0.3.3\r\n");
    // Names are outside input: quotes, a backslash, a tab, an escape and a
    // byte that is not UTF-8; the third device has no name line.
    Put(folder_ + "UPSNameList.txt", "Rack \"A\" \\ 1\r\nLab\t\x1b[2J\xff\r\n");
  }

  void PutTable(const DeviceTable& table, size_t bytes = kDisplayFileSize) {
    const auto image = EncodeDisplayFile(table.records);
    Put(folder_ + "DisData.Dat", std::string(image.begin(), image.begin() + bytes));
  }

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
  table.records[1].LastReply = 45292.25;
  table.records[1].AgentAlarmA = 7;  // a flag filled from a status byte holds any value
  table.records[2].DeviceKind = 9;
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
  const QJsonArray devices = groups[0]["devices"].toArray();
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
  EXPECT_EQ(first["lastReply"].toString().toStdString(), "2024-01-01 12:00:00");
  EXPECT_DOUBLE_EQ(first["lastReplyValue"].toDouble(), 45292.5);

  const QJsonObject second = devices[1].toObject();
  EXPECT_EQ(second["name"].toString().toStdString(), "Lab\t\x1b[2J\xef\xbf\xbd");
  EXPECT_EQ(second["kind"].toString().toStdString(), "agent");
  EXPECT_EQ(second["link"].toString().toStdString(), "lost");
  EXPECT_EQ(second["lastReply"].toString().toStdString(), "2024-01-01 06:00:00");

  const QJsonObject third = devices[2].toObject();
  EXPECT_EQ(third["name"].toString().toStdString(), "127.0.3.3");
  EXPECT_EQ(third["kind"].toString().toStdString(), "unknown");
  EXPECT_TRUE(third["lastReply"].isNull());
}

TEST_F(StatusTest, ShortOrMissingDisplayFileReadsAsAnEmptyTable) {
  DeviceTable table;
  table.records[0].DeviceKind = kKindAgent;
  table.records[0].LastReply = 45292.5;
  table.records[1].DeviceKind = kKindAgent;
  PutTable(table, 100);  // record 0 whole, record 1 cut after 20 bytes

  const QJsonArray devices =
      Parse(Ctl({"status", "7001", "--json"}).out)["groups"][0]["devices"].toArray();
  ASSERT_EQ(devices.size(), 3);
  EXPECT_EQ(devices[0]["kind"].toString().toStdString(), "agent");
  EXPECT_EQ(devices[1]["kind"].toString().toStdString(), "unidentified");
  EXPECT_EQ(devices[1]["link"].toString().toStdString(), "none");

  std::filesystem::remove(folder_ + "DisData.Dat");
  const QJsonObject doc = Parse(Ctl({"status", "--json"}).out);
  EXPECT_FALSE(doc["groups"][0]["displayFile"].toBool());
  EXPECT_EQ(doc["groups"][0]["devices"].toArray().size(), 3);
  EXPECT_THAT(Ctl({"status"}).out, HasSubstr("is its kernel running?"));
}

TEST_F(StatusTest, TableShowsTheDevicesAlignedAndSafeForATerminal) {
  DeviceTable table;
  table.records[0].DeviceKind = kKindVantrox;
  table.records[0].OnBattery = 1;
  table.records[0].RuntimeRemaining = 3725;
  table.records[0].LastReply = 45292.5;
  PutTable(table);

  const Result r = Ctl({"status"});
  ASSERT_EQ(r.code, kExitOk);
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b")));
  EXPECT_THAT(r.out, HasSubstr("group 7001, 3 devices"));
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u);
  // The "Kind" column starts at the same place in the header and every row.
  const size_t kind = lines[1].find("Kind");
  EXPECT_EQ(lines[2].find("SNMP vantrox"), kind);
  EXPECT_EQ(lines[3].find("unidentified"), kind);
  EXPECT_THAT(lines[2], HasSubstr("yes"));
  EXPECT_THAT(lines[2], HasSubstr("1:02:05"));
  EXPECT_THAT(lines[2], HasSubstr("2024-01-01 12:00:00"));
}

TEST_F(StatusTest, WatchDrawsEachRoundAndClearsOnlyATerminal) {
  int rounds = 0;
  waitOneSecond_ = [&] { return ++rounds < 3; };
  const Result r = Ctl({"status", "--watch"});
  EXPECT_EQ(r.code, kExitOk);
  EXPECT_EQ(rounds, 3);
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b[2J")));
  size_t frames = 0;
  for (size_t at = r.out.find("group 7001"); at != std::string::npos;
       at = r.out.find("group 7001", at + 1)) {
    ++frames;
  }
  EXPECT_EQ(frames, 3u);

  terminal_ = true;
  rounds = 0;
  const Result tty = Ctl({"status", "--watch"});
  EXPECT_TRUE(tty.out.starts_with("\x1b[H\x1b[2Jgroup 7001"));
}

TEST_F(StatusTest, UnknownGroupOrArgumentIsAnError) {
  EXPECT_EQ(Ctl({"status", "7002"}).code, kExitFailed);
  EXPECT_EQ(Ctl({"status", "abc"}).code, kExitUsage);
  EXPECT_EQ(Ctl({"status", "--wide"}).code, kExitUsage);
}

}  // namespace
}  // namespace korval::ctl::testing
