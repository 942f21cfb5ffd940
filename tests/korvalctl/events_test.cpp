// The event files: the last lines, the monthly log, and following a file that
// the service keeps cutting to its last three lines.
#include <gmock/gmock.h>

#include "tests/korvalctl/ctl_fixture.h"
#include "korvalctl/events.h"

namespace korval::ctl::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

TEST(NewLines, TracksByContentNotByOffset) {
  struct Case {
    const char* what;
    Lines previous, current, expected;
  };
  const Case cases[] = {
      {"appended", {"a", "b"}, {"a", "b", "c"}, {"c"}},
      {"unchanged", {"a", "b"}, {"a", "b"}, {}},
      {"cut to three, nothing new", {"a", "b", "c", "d", "e"}, {"c", "d", "e"}, {}},
      {"cut and appended", {"a", "b", "c", "d", "e"}, {"d", "e", "f", "g"}, {"f", "g"}},
      {"appended then cut", {"c", "d", "e"}, {"e", "f", "g"}, {"f", "g"}},
      {"replaced whole", {"a", "b"}, {"x", "y"}, {"x", "y"}},
      {"first lines", {}, {"a"}, {"a"}},
      {"emptied", {"a"}, {}, {}},
      {"repeating lines", {"x", "y", "x"}, {"x", "y", "x", "y"}, {"y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(NewLines(c.previous, c.current), ElementsAreArray(c.expected));
  }
}

class EventsTest : public CtlTest {
 protected:
  static std::string Event(int i) {
    return "[12:00:0" + std::to_string(i) + "]  UPS " + std::to_string(i) +
           " >>  Utility power restored";
  }
  void PutEvents(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i)
      text += Event(i) + "\r\n";
    Put(root_ + "LastEvent.Txt", text);
  }
};

TEST_F(EventsTest, PrintsTheLastLines) {
  PutEvents(1, 5);
  EXPECT_EQ(Ctl({"events", "-n", "2"}).out, Event(4) + "\n" + Event(5) + "\n");
  EXPECT_EQ(Ctl({"events", "-n", "9"}).out.size(), Ctl({"events"}).out.size());
  EXPECT_EQ(Ctl({"events", "-n", "0"}).out, "");
  EXPECT_EQ(Ctl({"events", "-n", "x"}).code, kExitUsage);
  EXPECT_EQ(Ctl({"events", "-n"}).code, kExitUsage);
}

TEST_F(EventsTest, ControlCharactersOfANameNeverReachTheTerminal) {
  Put(root_ + "LastEvent.Txt", "[12:00:00]  \x1b]0;owned\x07 >>  UPS fault\r\n");
  EXPECT_EQ(Ctl({"events"}).out, "[12:00:00]  ?]0;owned? >>  UPS fault\n");
  // The C1 controls in UTF-8 (U+009B is CSI, U+009D OSC) as well; other
  // characters of two bytes stay.
  Put(root_ + "LastEvent.Txt",
      "[12:00:00]  \xc2\x9b" "2J\xc2\x9d" "0;x\xc2\x9c \xc2\xa0M\xc3\xbcller >>  UPS fault\r\n");
  EXPECT_EQ(Ctl({"events"}).out, "[12:00:00]  ?2J?0;x? \xc2\xa0M\xc3\xbcller >>  UPS fault\n");
}

TEST_F(EventsTest, MonthlyLogOfAGroup) {
  const std::string folder = Group();
  Put(folder + "202401.CSV",
      "UPS 1,1/1/24 11:59:00,Battery low\r\nUPS 2,1/1/24 12:00:00,UPS fault\r\n");
  Put(folder + "202312.csv", "UPS 1,12/31/23 10:00:00,Battery low\r\n");
  // This month by the clock (2024-01), all lines unless -n is given.
  const Result now = Ctl({"events", "--month", "7001"});
  EXPECT_EQ(now.code, kExitOk);
  EXPECT_EQ(now.out, "UPS 1,1/1/24 11:59:00,Battery low\nUPS 2,1/1/24 12:00:00,UPS fault\n");
  EXPECT_EQ(Ctl({"events", "--month", "7001", "202312"}).out,
            "UPS 1,12/31/23 10:00:00,Battery low\n");
  EXPECT_EQ(Ctl({"events", "--month", "7001", "-n", "1"}).out, "UPS 2,1/1/24 12:00:00,UPS fault\n");
  EXPECT_EQ(Ctl({"events", "--month", "7001", "202313"}).code, kExitUsage);
  EXPECT_EQ(Ctl({"events", "--month", "7009"}).code, kExitFailed);
}

TEST_F(EventsTest, FollowPrintsEachNewLineOnceWhileTheServiceCutsTheFile) {
  PutEvents(1, 2);
  // Each round stands for one second in which kernels append and the service
  // cuts the file to its last three lines.
  std::vector<std::function<void()>> rounds = {
      [&] { PutEvents(1, 4); },  // two appended
      [&] { PutEvents(2, 4); },  // cut to three
      [&] { PutEvents(3, 5); },  // appended and cut
      [&] {},                    // nothing
      [&] { std::filesystem::remove(root_ + "LastEvent.Txt"); },
      [&] { PutEvents(6, 6); },
  };
  size_t round = 0;
  waitOneSecond_ = [&] {
    if (round == rounds.size())
      return false;
    rounds[round++]();
    return true;
  };
  const Result r = Ctl({"events", "-n", "1", "--follow"});
  EXPECT_EQ(r.code, kExitOk);
  std::string expected;
  for (int i : {2, 3, 4, 5, 6})
    expected += Event(i) + "\n";
  EXPECT_EQ(r.out, expected);
}

}  // namespace
}  // namespace korval::ctl::testing
