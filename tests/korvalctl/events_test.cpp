// The event files: the last lines, the monthly log, and following a file that
// the service keeps cutting to its last three lines.
#include <gmock/gmock.h>

#include "tests/korvalctl/ctl_fixture.h"
#include "common/formats/event_journal.h"
#include "korvalctl/events.h"

namespace korval::ctl::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

// Runs the events command against a temporary data root and compares what it prints, after first
// checking NewLines alone, the function that picks the new lines out of a file read again. The
// fixtures write either LastEvent.Txt directly or journal records through AppendJournalRecord, and
// Ctl then returns the exit code with both output streams. The follow tests steer time through
// waitOneSecond_: a call that returns true has changed the files by one round, and false ends the
// loop. Order matters within a test, since later commands read what earlier steps left in the data
// root.
TEST(NewLines, TracksByContentNotByOffset) {
  struct Case {
    const char* what;
    Lines previous, current, expected;
  };
  // One rule covers the table: the longest tail of previous that is also the head of current is
  // old, and whatever follows it is new. For {a,b,c,d,e} and {d,e,f,g} the overlap is d,e, which
  // leaves f,g. The repeating case shows why it must be the longest: matching only the last x of
  // {x,y,x} would report y,x,y instead of y.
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
  // Gives each i a distinct line, so that a repeated or lost event shows in the output. i has to
  // stay one digit, because the seconds are a fixed 0 followed by i: 4 gives 12:00:04, but 10
  // would give 12:00:010.
  static std::string Event(int i) {
    return "[12:00:0" + std::to_string(i) + "]  UPS " + std::to_string(i) +
           " >>  Utility power restored";
  }
  // Replaces the whole file with events from to to, both included. That lets one call stand for an
  // append, a cut or both: after (1, 4), a call with (3, 5) drops 1 and 2 and adds 5. Lines end in
  // CR LF here, while the command prints them with LF alone.
  void PutEvents(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i)
      text += Event(i) + "\r\n";
    PutBytes(root_ + "LastEvent.Txt", text);
  }
};

TEST_F(EventsTest, PrintsTheLastLines) {
  PutEvents(1, 5);
  EXPECT_EQ(Ctl({"events", "-n", "2"}).out, Event(4) + "\n" + Event(5) + "\n");
  // A count beyond the five lines present is no error and gives as much as the default does.
  EXPECT_EQ(Ctl({"events", "-n", "9"}).out.size(), Ctl({"events"}).out.size());
  // Zero means no lines, not "no limit".
  EXPECT_EQ(Ctl({"events", "-n", "0"}).out, "");
  EXPECT_EQ(Ctl({"events", "-n", "x"}).code, kExitUsage);
  EXPECT_EQ(Ctl({"events", "-n"}).code, kExitUsage);
}

TEST_F(EventsTest, ControlCharactersOfANameNeverReachTheTerminal) {
  PutBytes(root_ + "LastEvent.Txt", "[12:00:00]  \x1b]0;owned\x07 >>  UPS fault\r\n");
  // Only the escape and bell bytes turn into question marks; the printable rest of the sequence
  // stays visible as text.
  EXPECT_EQ(Ctl({"events"}).out, "[12:00:00]  ?]0;owned? >>  UPS fault\n");
  // The C1 controls in UTF-8 (U+009B is CSI, U+009D OSC) as well; other
  // characters of two bytes stay.
  PutBytes(root_ + "LastEvent.Txt",
           "[12:00:00]  \xc2\x9b"
           "2J\xc2\x9d"
           "0;x\xc2\x9c \xc2\xa0M\xc3\xbcller >>  UPS fault\r\n");
  // Each C1 control is two bytes long yet becomes a single question mark, so the replacement works
  // on characters. The lead byte c2 cannot decide it, since the no-break space c2 a0 starts with
  // it too and must survive. The literals above are split because a hex escape would otherwise
  // take in the digit that follows.
  EXPECT_EQ(Ctl({"events"}).out, "[12:00:00]  ?2J?0;x? \xc2\xa0M\xc3\xbcller >>  UPS fault\n");
}

TEST_F(EventsTest, MonthlyLogOfAGroup) {
  const std::string folder = Group();
  PutBytes(folder + "202401.CSV",
           "UPS 1,1/1/24 11:59:00,Battery low\r\nUPS 2,1/1/24 12:00:00,UPS fault\r\n");
  // The extension is in lower case here and in upper case above; both spellings have to be found.
  PutBytes(folder + "202312.csv", "UPS 1,12/31/23 10:00:00,Battery low\r\n");
  // This month by the clock (2024-01), all lines unless -n is given.
  const Result now = Ctl({"events", "--month", "7001"});
  EXPECT_EQ(now.code, kExitOk);
  EXPECT_EQ(now.out, "UPS 1,1/1/24 11:59:00,Battery low\nUPS 2,1/1/24 12:00:00,UPS fault\n");
  EXPECT_EQ(Ctl({"events", "--month", "7001", "202312"}).out,
            "UPS 1,12/31/23 10:00:00,Battery low\n");
  EXPECT_EQ(Ctl({"events", "--month", "7001", "-n", "1"}).out, "UPS 2,1/1/24 12:00:00,UPS fault\n");
  // Month 13 is a malformed argument and so a usage error, whereas the well-formed group 7009
  // below fails because there is nothing to read for it.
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
  // Running out of rounds returns false, which is what lets --follow come back at all.
  waitOneSecond_ = [&] {
    if (round == rounds.size())
      return false;
    rounds[round++]();
    return true;
  };
  const Result r = Ctl({"events", "-n", "1", "--follow"});
  EXPECT_EQ(r.code, kExitOk);
  std::string expected;
  // The start prints only event 2 because of -n 1. Round one adds 3 and 4, the cut adds nothing,
  // and 3 to 5 adds just 5. Removing the file prints nothing and is no failure, and 6 counts as
  // new when the file returns.
  for (int i : {2, 3, 4, 5, 6})
    expected += Event(i) + "\n";
  EXPECT_EQ(r.out, expected);
}

class JournalEventsTest : public CtlTest {
 protected:
  // The device number also becomes the last part of the address, so a mixed-up record shows in two
  // columns. second is padded to two digits and day picks the month file.
  JournalRecord Record(int second, uint16_t group, int device, const std::string& name,
                       const std::string& day = "2024-01-01") {
    JournalRecord record;
    char time[40];
    std::snprintf(time, sizeof time, "%sT12:00:%02d+01:00", day.c_str(), second);
    record.time = time;
    record.group = group;
    record.device = device;
    record.address = "10.0.0." + std::to_string(device);
    record.name = name;
    record.code = 5;
    record.text = "UPS running on battery";
    return record;
  }
  // The assertion returns from this helper alone; the calling test is marked failed but goes on.
  void Append(const JournalRecord& record) {
    ASSERT_TRUE(AppendJournalRecord(root_, record));
  }
};

TEST_F(JournalEventsTest, TheLastEventsInEachLayout) {
  // The old file is no longer read once there is a journal.
  PutBytes(root_ + "LastEvent.Txt", "[11:00:00]  old >>  from the old file\r\n");
  Append(Record(1, 7001, 1, "UPS one"));
  Append(Record(2, 7002, 3, "UPS \x1b[2Jthree"));
  Append(Record(3, 7001, 2, "UPS two"));

  // Date, time, group and address before the name.
  EXPECT_EQ(Ctl({"events", "-n", "2"}).out,
            "2024-01-01 12:00:02  7002  10.0.0.3  UPS ?[2Jthree >>  UPS running on battery\n"
            "2024-01-01 12:00:03  7001  10.0.0.2  UPS two >>  UPS running on battery\n");
  EXPECT_EQ(Ctl({"events", "--group", "7001", "--wide"}).out,
            "2024-01-01T12:00:01+01:00  7001  1  10.0.0.1  5  UPS one >>  UPS running on battery\n"
            "2024-01-01T12:00:03+01:00  7001  2  10.0.0.2  5  UPS two >>  UPS running on battery\n");
  const Result json = Ctl({"events", "--json", "-n", "1", "--group", "7002"});
  EXPECT_EQ(json.out,
            "{\"time\":\"2024-01-01T12:00:02+01:00\",\"group\":7002,\"device\":3,"
            "\"address\":\"10.0.0.3\",\"name\":\"UPS \\u001B[2Jthree\",\"code\":5,"
            "\"text\":\"UPS running on battery\"}\n");
  EXPECT_EQ(Ctl({"events", "--group", "x"}).code, kExitUsage);
  EXPECT_EQ(Ctl({"events", "--month", "7001", "--json"}).code, kExitUsage);
}

TEST_F(JournalEventsTest, AGroupOfNeitherTheListNorTheJournalFailsAndARemovedOneStaysReadable) {
  PutBytes(root_ + "GroupList.txt", "7001\r\n7003\r\n");
  Append(Record(1, 7001, 1, "UPS one"));
  Append(Record(2, 7002, 3, "UPS three"));  // 7002 is no longer listed

  const Result unknown = Ctl({"events", "--group", "7009"});
  EXPECT_EQ(unknown.code, kExitFailed);
  EXPECT_EQ(unknown.err, "korvalctl: group 7009 is not listed and has no events\n");
  EXPECT_EQ(unknown.out, "");

  const Result removed = Ctl({"events", "--group", "7002"});
  EXPECT_EQ(removed.code, kExitOk);
  EXPECT_THAT(removed.out, HasSubstr("UPS three"));

  const Result quiet = Ctl({"events", "--group", "7003"});  // listed, nothing happened yet
  EXPECT_EQ(quiet.code, kExitOk);
  EXPECT_EQ(quiet.out, "");
  EXPECT_THAT(quiet.err, HasSubstr("no events"));
}

TEST_F(JournalEventsTest, DamagedLinesAreSkippedAndTold) {
  Append(Record(1, 7001, 1, "UPS one"));
  std::filesystem::path file = root_ + "Journal/202401.jsonl";
  // The broken record ends in its own line feed, so the record appended next starts on a fresh
  // line and must still be read.
  PutBytes(file.string(), GetBytes(file.string()) + "{\"time\":\"2024-01-01T12:00:0\n");
  Append(Record(2, 7001, 2, "UPS two"));
  const Result r = Ctl({"events"});
  EXPECT_EQ(r.code, kExitOk);
  EXPECT_EQ(r.out,
            "2024-01-01 12:00:01  7001  10.0.0.1  UPS one >>  UPS running on battery\n"
            "2024-01-01 12:00:02  7001  10.0.0.2  UPS two >>  UPS running on battery\n");
  EXPECT_THAT(r.err, HasSubstr("1 damaged journal line skipped"));
}

TEST_F(JournalEventsTest, FollowShowsEveryEventOfABurstAcrossAMonthsEnd) {
  Append(Record(0, 7001, 1, "before", "2024-01-31"));
  std::vector<std::function<void()>> rounds = {
      [&] {
        // Sixteen records arrive within one round, and the even ones, eight in all, belong to the
        // followed group.
        for (int i = 1; i <= 16; ++i)
          Append(Record(i, i % 2 == 0 ? 7001 : 7002, i, "UPS " + std::to_string(i), "2024-01-31"));
      },
      [&] {},
      [&] { Append(Record(1, 7001, 1, "next month", "2024-02-01")); },
  };
  size_t round = 0;
  waitOneSecond_ = [&] {
    if (round == rounds.size())
      return false;
    rounds[round++]();
    return true;
  };
  const Result r = Ctl({"events", "-n", "1", "--follow", "--group", "7001"});
  EXPECT_EQ(r.code, kExitOk);
  std::string expected = "2024-01-31 12:00:00  7001  10.0.0.1  before >>  UPS running on battery\n";
  for (int i = 2; i <= 16; i += 2)
    expected += "2024-01-31 12:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
                "  7001  10.0.0." + std::to_string(i) + "  UPS " + std::to_string(i) +
                " >>  UPS running on battery\n";
  expected += "2024-02-01 12:00:01  7001  10.0.0.1  next month >>  UPS running on battery\n";
  EXPECT_EQ(r.out, expected);
}

TEST_F(JournalEventsTest, WithoutAJournalTheOldFileIsReadAndTheNewLayoutsRefused) {
  PutBytes(root_ + "LastEvent.Txt", "[11:00:00]  old >>  from the old file\r\n");
  EXPECT_EQ(Ctl({"events"}).out, "[11:00:00]  old >>  from the old file\n");
  // The option itself is valid, so this is a failure for lack of a journal and not a usage error.
  EXPECT_EQ(Ctl({"events", "--json"}).code, kExitFailed);
}

}  // namespace
}  // namespace korval::ctl::testing
