// The events page: "LastEvent.Txt" newest first, and a group's monthly log
// filtered by device and day, with the date-time texts the kernel writes.
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QListWidget>
#include <QTableWidget>

#include "display/event_view.h"
#include "display/events_page.h"
#include "tests/display/display_fixture.h"

namespace korval::display::testing {
namespace {

// Checks the path of a log line from file to screen: SplitLogLine cuts it into device, time and
// text, FilterEvents picks and reverses the lines, and EventsPage shows the result. The first two
// tests work on plain strings; the page test writes real files, refreshes once and then drives the
// filter widgets. Its later expectations build on the widget choices made before them.
TEST(EventLogLine, SplitsAtTheFirstTwoSeparators) {
  // A third separator stays in the text, and a line with fewer than two goes whole into the device
  // field.
  struct Case {
    std::string line;
    std::string separator;
    std::string device, when, text;
  } cases[] = {
      {"ups1,01/02/24 10:00:00,UPS on battery", ",", "ups1", "01/02/24 10:00:00", "UPS on battery"},
      {"ups1;01.02.24;Text; with more", ";", "ups1", "01.02.24", "Text; with more"},
      {"ups1,01/02/24,", ",", "ups1", "01/02/24", ""},
      {"cut short,01/02", ",", "cut short,01/02", "", ""},
      {"", ",", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const LoggedEvent event = SplitLogLine(c.line, c.separator);
    EXPECT_EQ(event.device, c.device);
    EXPECT_EQ(event.when, c.when);
    EXPECT_EQ(event.text, c.text);
  }
}

TEST(EventFilterTest, ByDeviceAndDayNewestFirst) {
  const int32_t day = 45294;  // 2024-01-03
  const std::string date = ShortDateText(day);
  const std::string other = ShortDateText(day + 1);
  // If both days gave the same text, the day filter below would prove nothing.
  ASSERT_NE(date, other);
  // The midnight line has a date without a time, and ups10 would slip through a filter that
  // compared only the start of the name.
  const std::vector<std::string> lines = {
      "ups1," + date + " 09:00:00,on battery",
      "ups2," + date + " 09:30:00,fault",
      "ups1," + date + ",midnight",
      "ups1," + other + " 08:00:00,next day",
      "ups10," + date + " 10:00:00,a longer name",
  };
  const auto texts = [](const std::vector<LoggedEvent>& events) {
    std::string all;
    for (const LoggedEvent& e : events)
      all += e.text + "|";
    return all;
  };
  // Newest first means file order reversed, not sorted by time: midnight comes before the 09:30
  // fault because it was logged after it.
  EXPECT_EQ(texts(FilterEvents(lines, ",", {})),
            "a longer name|next day|midnight|fault|on battery|");
  EXPECT_EQ(texts(FilterEvents(lines, ",", {"ups1", std::nullopt})),
            "next day|midnight|on battery|");
  // Both conditions must hold; an empty device name, as in the next check, matches every device.
  EXPECT_EQ(texts(FilterEvents(lines, ",", {"ups1", day})), "midnight|on battery|");
  EXPECT_EQ(texts(FilterEvents(lines, ",", {"", day + 1})), "next day|");
}

class EventsPageTest : public DisplayTest {};

TEST_F(EventsPageTest, NewestEventsAndTheChosenMonth) {
  PutBytes(Root("LastEvent.Txt"),
           "[09:00:00]  ups1 >>  on battery\r\n[09:05:00]  ups1 >>  back on utility\r\n");
  PutBytes(Root("GroupList.txt"), "7001\r\n");
  PutGroup(7001, {"127.0.1.1", "127.0.1.2"}, {"ups1", "ups2"});
  // Truncating 45292.5 leaves the day, to which fractions add the time: 0.375 is 09:00, and today
  // - 1 + 0.5 is noon on 2023-12-31.
  const int32_t today = static_cast<int32_t>(kNoon);
  PutBytes(Group(7001, MonthlyLogName(kNoon)),
           "ups1," + DateTimeText(today + 0.375) + ",on battery\r\n" + "ups2," +
               DateTimeText(today + 0.38) + ",fault\r\n" + "ups1," + DateTimeText(today - 1 + 0.5) +
               ",yesterday\r\n");

  EventsPage page(context);
  page.Refresh();
  ASSERT_EQ(page.Newest()->count(), 2);
  EXPECT_EQ(page.Newest()->item(0)->text(), "[09:05:00]  ups1 >>  back on utility");
  EXPECT_EQ(page.Group()->currentText(), "7001");
  ASSERT_EQ(page.Device()->count(), 3);  // all devices, ups1, ups2
  EXPECT_EQ(page.Day()->date(), QDate(2024, 1, 1));

  const auto shown = [&page] {
    QStringList texts;
    for (int r = 0; r < page.Log()->rowCount(); ++r)
      texts << page.Log()->item(r, 2)->text();
    return texts.join("|");
  };
  // Today is preselected, so the line of the day before is left out.
  EXPECT_EQ(shown(), "fault|on battery");
  page.Device()->setCurrentIndex(1);
  EXPECT_EQ(shown(), "on battery");
  page.WholeMonth()->setChecked(true);
  // The device choice still applies, so the fault of ups2 stays hidden while the day no longer
  // matters.
  EXPECT_EQ(shown(), "yesterday|on battery");
  EXPECT_EQ(page.Log()->item(0, 0)->text(), "ups1");
  // Another month: its own file, missing here.
  page.Day()->setDate(QDate(2024, 2, 1));
  // The whole month is still ticked, so no day filter can be the cause of the empty table.
  EXPECT_EQ(page.Log()->rowCount(), 0);
}

}  // namespace
}  // namespace korval::display::testing
