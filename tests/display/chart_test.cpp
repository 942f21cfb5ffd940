// The chart of a day: the series from a crafted day file in the device's
// month folder, and the messages for a missing file and for logging off.
#include <QChart>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineSeries>

#include "display/chart_data.h"
#include "display/chart_page.h"
#include "tests/display/display_fixture.h"

namespace korval::display::testing {
namespace {

constexpr const char* kDayFile =
    "Time,Input voltage,Output voltage,Input frequency,Output load,Battery capacity,Battery "
    "temperature\r\n"
    "00:00:03,230,229,50,40,100,25\r\n"
    "06:30:00,0,228,0,41,87,26\r\n"
    "12:00:00,231,230,50,39,95,27\r\n"
    "12:00:0";  // a sample still being written

TEST(DayLogTest, SamplesAsSeriesAndTheFilePath) {
  const DayLog log = ParseDayLog(kDayFile, ",");
  ASSERT_EQ(log.state, DayLog::State::Read);
  EXPECT_EQ(log.header.size(), 7u);
  ASSERT_EQ(log.series[kInputVoltage].size(), 3u);
  EXPECT_EQ(log.series[kInputVoltage][1].secondOfDay, 6 * 3600 + 30 * 60);
  EXPECT_EQ(log.series[kInputVoltage][1].value, 0);
  EXPECT_EQ(log.series[kOutputVoltage][1].value, 228);
  EXPECT_EQ(log.series[kLoad][0].value, 40);  // the frequency column is not drawn
  EXPECT_EQ(log.series[kCharge][1].value, 87);
  EXPECT_EQ(log.series[kTemperature][2].value, 27);
  // The kernel's month folder has no leading zero.
  EXPECT_EQ(DayLogPath("/d/7001/", "10.0.0.1", 45292 + 35), "/d/7001/10.0.0.1/2/20240205.CSV");
  EXPECT_EQ(ParseDayLog("12:00:00;231;230;50;39;95;27\r\n", ";").series[kLoad][0].value, 39);
}

class ChartPageTest : public DisplayTest {
 protected:
  void SetUp() override {
    PutBytes(Root("GroupList.txt"), "7001\r\n");
    PutGroup(7001, {"127.0.1.1", "127.0.1.2"}, {"logged", "quiet"});
    std::filesystem::create_directories(Group(7001, "127.0.1.1/1"));
    std::filesystem::create_directories(Group(7001, "127.0.1.2"));
    PutBytes(Group(7001, "127.0.1.1/KORVAL.ini"), "[Record]\r\nEnable=1\r\n");
    PutBytes(Group(7001, "127.0.1.1/1/20240101.CSV"), kDayFile);
    PutBytes(Group(7001, "127.0.1.2/KORVAL.ini"), "[Record]\r\nEnable=2\r\n");
  }
};

TEST_F(ChartPageTest, TheDaysSeriesAndTheMessages) {
  ChartPage page(context);
  page.Refresh();
  ASSERT_EQ(page.Device()->count(), 2);
  EXPECT_EQ(page.Device()->currentText(), "logged (127.0.1.1)");
  EXPECT_EQ(page.Message()->text(), "");
  const QList<QAbstractSeries*> series = page.Chart()->series();
  ASSERT_EQ(series.size(), kSeriesCount);
  auto* input = static_cast<QLineSeries*>(series[kInputVoltage]);
  ASSERT_EQ(input->count(), 3);
  EXPECT_EQ(input->at(2), QPointF(12.0, 231));
  // Without a language file the kernel's column titles stand in English.
  EXPECT_EQ(input->name(), "Input voltage");

  page.Day()->setDate(QDate(2024, 1, 2));
  EXPECT_EQ(page.Message()->text(), "No data log for this day.");
  EXPECT_EQ(static_cast<QLineSeries*>(page.Chart()->series()[0])->count(), 0);

  // Enable=2 is not on: only 1 switches the data log on.
  page.Device()->setCurrentIndex(1);
  EXPECT_EQ(page.Message()->text(),
            "Logging is off for this device: switch its data log on under Set-up.");

  // The next tick finds the group's lists edited: the chosen device stays.
  PutGroup(7001, {"127.0.1.1", "127.0.1.2", "127.0.1.3"}, {"logged", "quiet", "new"});
  page.Refresh();
  EXPECT_EQ(page.Device()->count(), 3);
  EXPECT_EQ(page.Device()->currentText(), "quiet (127.0.1.2)");
}

}  // namespace
}  // namespace korval::display::testing
