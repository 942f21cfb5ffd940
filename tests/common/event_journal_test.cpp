/*
 * Checks the event journal, which keeps one JSON object per line in files named by month and part
 * under the Journal folder. The tests go from the pieces (times, single lines, file names and
 * positions) to whole files that are appended to, damaged, left unfinished, pruned and filled up.
 * A position is a file name with a byte offset. The forward reading returns the position at which
 * the next one continues, and once everything is read it must equal JournalEnd; the reading from
 * the newest record backwards must find the same records at the same positions.
 */
#include "common/formats/event_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/platform/files.h"
#include "tests/support/in_child.h"
#include "tests/support/temp_folder.h"

namespace korval {
namespace {

using korval::testing::GetBytes;
using korval::testing::PutBytes;
using korval::testing::TempFolder;

// The zone of the examples, given as a POSIX rule so that no zone data is needed.
class ZoneBerlin {
 public:
  // Changes the zone of the whole process until the destructor puts the old one back, so an object
  // of this class has to exist before the first conversion and outlive the last.
  ZoneBerlin() {
    const char* old = std::getenv("TZ");
    // The text is copied, because the pointer from getenv may no longer hold it after setenv.
    if (old != nullptr)
      saved_ = old;
    had_ = old != nullptr;
    // POSIX counts offsets westwards, so CET-1 is one hour ahead of UTC. Summer time runs from the
    // last Sunday of March, at 02:00 by default, to the last Sunday of October at 03:00.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Conversions need not look at TZ again by themselves, so each change is followed by tzset.
    tzset();
  }
  ~ZoneBerlin() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  // Tells a TZ that was not set from one set to an empty text, which saved_ alone could not.
  bool had_ = false;
};

DateTime At(int year, int month, int day, int hour, int minute, int second) {
  return ToDateTime(LocalTime{year, month, day, hour, minute, second, 0});
}

// The seconds are derived from the time text, so the two agree; a text that does not parse would
// give 0. The address follows the device number: device 3 gets 192.168.1.3.
JournalRecord Record(const std::string& time, uint16_t group, int device, const std::string& name,
                     int code = 5) {
  JournalRecord record;
  record.time = time;
  record.epochSeconds = ParseRfc3339(time).value_or(0);
  record.group = group;
  record.device = device;
  record.address = "192.168.1." + std::to_string(device);
  record.name = name;
  record.code = code;
  record.text = "UPS running on battery";
  return record;
}

// Reduces a reading to its names, so that one comparison checks which records came and in what
// order.
std::vector<std::string> Names(const std::vector<JournalRecord>& records) {
  std::vector<std::string> names;
  for (const auto& record : records)
    names.push_back(record.name);
  return names;
}

// The last two cases are an hour and a second apart on the clock but one second apart in epoch:
// 1774745999 and 1774746000. Using one offset for both would put one of them an hour off.
TEST(JournalTimeTest, LocalTimeCarriesTheOffsetOfItsOwnMoment) {
  ZoneBerlin zone;
  struct Case {
    DateTime local;
    const char* text;
    int64_t epoch;
  } cases[] = {
      {At(2026, 12, 19, 9, 30, 0), "2026-12-19T09:30:00+01:00", 1797669000},
      {At(2026, 7, 1, 12, 0, 5), "2026-07-01T12:00:05+02:00", 1782900005},
      // the last second before the clocks go forward, and the first after
      {At(2026, 3, 29, 1, 59, 59), "2026-03-29T01:59:59+01:00", 1774745999},
      {At(2026, 3, 29, 3, 0, 0), "2026-03-29T03:00:00+02:00", 1774746000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Rfc3339(c.local), c.text);
    const JournalRecord record = MakeJournalRecord(c.local, 7001, 1, "a", "n", 5, "t");
    EXPECT_EQ(record.time, c.text);
    EXPECT_EQ(record.epochSeconds, c.epoch);
  }
}

// The first three texts are the same moment, 08:30 UTC, written with different offsets; the
// fraction .250 is dropped. The others are refused as a whole, even when only the offset or the
// end is wrong.
TEST(JournalTimeTest, ParsesRfc3339AndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<int64_t> epoch;
  } cases[] = {
      {"2026-12-19T09:30:00+01:00", 1797669000},
      {"2026-12-19T08:30:00Z", 1797669000},
      {"2026-12-19T03:00:00.250-05:30", 1797669000},
      {"2026-12-19T09:30:00", std::nullopt},  // no offset
      {"2026-13-19T09:30:00+01:00", std::nullopt},
      {"2026-12-19T24:30:00+01:00", std::nullopt},
      {"2026-12-19T09:30:00+0100", std::nullopt},
      {"2026-12-19T09:30:00+01:00x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseRfc3339(c.text), c.epoch);
  }
}

TEST(JournalLineTest, WritesTheDocumentedObjectAndReadsItBack) {
  const JournalRecord record = Record("2026-12-19T09:30:00+01:00", 7001, 3, "UPS one");
  const std::string line = JournalLine(record);
  // The whole line is compared, so the order of the keys, the absence of spaces and the closing LF
  // are fixed as well.
  EXPECT_EQ(line,
            "{\"time\":\"2026-12-19T09:30:00+01:00\",\"group\":7001,\"device\":3,"
            "\"address\":\"192.168.1.3\",\"name\":\"UPS one\",\"code\":5,"
            "\"text\":\"UPS running on battery\"}\n");
  // The parser takes a line without its LF, so the last byte is cut off first.
  const auto back = ParseJournalLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->time, record.time);
  EXPECT_EQ(back->epochSeconds, 1797669000);
  EXPECT_EQ(back->group, 7001);
  EXPECT_EQ(back->device, 3);
  EXPECT_EQ(back->address, "192.168.1.3");
  EXPECT_EQ(back->name, "UPS one");
  EXPECT_EQ(back->code, 5);
  EXPECT_EQ(back->text, "UPS running on battery");
}

// Each entry gives the name as received, as it stands in the line and as it is read back. Escapes
// are undone by reading, but a byte replaced by U+FFFD is lost for good. Every byte of a bad
// sequence is replaced by itself: the overlong form gives two signs, the surrogate three.
TEST(JournalLineTest, NamesFromOutsideBecomeValidUtf8WithControlsEscaped) {
  struct Pair {
    std::string name;
    std::string written;
    std::string read;
  } pairs[] = {
      {"Salle \xE9t\xE9", "Salle \xEF\xBF\xBDt\xEF\xBF\xBD", "Salle \xEF\xBF\xBDt\xEF\xBF\xBD"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"a\x1B[31mb", "a\\u001B[31mb", "a\x1B[31mb"},
      {"tab\there\nnew", "tab\\there\\nnew", "tab\there\nnew"},
      {"c1 \xC2\x9B end", "c1 \\u009B end", "c1 \xC2\x9B end"},
      {"quote \" back \\", "quote \\\" back \\\\", "quote \" back \\"},
      {"del\x7F", "del\\u007F", "del\x7F"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : pairs) {
    SCOPED_TRACE(c.written);
    JournalRecord record = Record("2026-12-19T09:30:00+01:00", 7001, 1, c.name);
    const std::string line = JournalLine(record);
    EXPECT_NE(line.find("\"name\":\"" + c.written + "\""), std::string::npos) << line;
    // find returns the first LF, so finding it at the very end means that no name can split a
    // record into two lines.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    const auto back = ParseJournalLine(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, c.read);
  }
}

TEST(JournalLineTest, LongNamesAreCutAtACharacterBoundary) {
  // 999 bytes of 'a', then a 3-byte euro sign across the 1000-byte limit.
  const std::string name = std::string(999, 'a') + "\xE2\x82\xAC" + "tail";
  const std::string line = JournalLine(Record("2026-12-19T09:30:00+01:00", 1, 1, name));
  const auto back = ParseJournalLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  // With the euro sign the name would have 999 + 3 = 1002 bytes, so the whole sign goes, and the
  // tail behind it as well.
  EXPECT_EQ(back->name, std::string(999, 'a'));

  // Bytes that become U+FFFD grow threefold: the cut counts what is written,
  // so a record read back and written again keeps its line.
  const std::string latin1 = JournalLine(Record("2026-12-19T09:30:00+01:00", 1, 1,
                                                std::string(600, '\xE9')));
  const auto replaced = ParseJournalLine(std::string_view(latin1).substr(0, latin1.size() - 1));
  ASSERT_TRUE(replaced);
  // 600 replaced bytes would take 1800. The cut falls after 333 * 3 = 999, as one more sign would
  // make 1002.
  EXPECT_EQ(replaced->name.size(), 999u);  // 333 times U+FFFD
  // The name read back is already valid and within the limit, so writing it again changes nothing.
  EXPECT_EQ(JournalLine(*replaced), latin1);
}

TEST(JournalLineTest, RefusesWhatIsNoWholeValidRecord) {
  const std::string good =
      R"({"time":"2026-12-19T09:30:00+01:00","group":7001,"device":3,"address":"a","name":"n","code":5,"text":"t"})";
  // The good line is checked first: most of the bad ones differ from it in one spot, so it is that
  // spot which gets them refused.
  ASSERT_TRUE(ParseJournalLine(good));
  // Other order, spaces, unknown keys of any kind, escapes: still a record.
  const auto other = ParseJournalLine(
      R"( { "text" : "t\u00e9\ud83d\ude00" , "extra" : {"a":[1,2.5e3,true,null]}, "code":5,"name":"n","address":"a","device":3,"group":7001,"time":"2026-12-19T09:30:00+01:00" } )");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->text, "t\xC3\xA9\xF0\x9F\x98\x80");

  // In order: nothing, no object, no text key, a group in quotes, a group above 65535, a fraction,
  // a leading zero, no RFC 3339 time, half a surrogate pair, bytes after the object, an unclosed
  // string, a byte that is not UTF-8, and a bare tab within a string.
  const char* bad[] = {
      "",
      "[]",
      R"({"time":"2026-12-19T09:30:00+01:00","group":7001,"device":3,"address":"a","name":"n","code":5})",
      R"({"time":"2026-12-19T09:30:00+01:00","group":"7001","device":3,"address":"a","name":"n","code":5,"text":"t"})",
      R"({"time":"2026-12-19T09:30:00+01:00","group":70001,"device":3,"address":"a","name":"n","code":5,"text":"t"})",
      R"({"time":"2026-12-19T09:30:00+01:00","group":7001,"device":3.5,"address":"a","name":"n","code":5,"text":"t"})",
      R"({"time":"2026-12-19T09:30:00+01:00","group":7001,"device":03,"address":"a","name":"n","code":5,"text":"t"})",
      R"({"time":"yesterday","group":7001,"device":3,"address":"a","name":"n","code":5,"text":"t"})",
      R"({"time":"2026-12-19T09:30:00+01:00","group":7001,"device":3,"address":"a","name":"n","code":5,"text":"\ud800"})",
      R"({"time":"2026-12-19T09:30:00+01:00","group":7001,"device":3,"address":"a","name":"n","code":5,"text":"t"}{)",
      R"({"time":"2026-12-19T09:30:00+01:00","group":7001,"device":3,"address":"a","name":"n","code":5,"text":"t)",
      "{\"time\":\"2026-12-19T09:30:00+01:00\",\"group\":7001,\"device\":3,\"address\":\"a\",\"name\":\"\xFF\",\"code\":5,\"text\":\"t\"}",
      "{\"time\":\"2026-12-19T09:30:00+01:00\",\"group\":7001,\"device\":3,\"address\":\"a\",\"name\":\"a\tb\",\"code\":5,\"text\":\"t\"}",
  };
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseJournalLine(line));
  }
}

// Comparing the names as text would be wrong twice: it puts 202612-10 before 202612-2, and
// 202612-2.jsonl before 202612.jsonl, since '-' sorts before '.'. The empty name is the start of
// the journal and comes before every file.
TEST(JournalPositionTest, OrdersByMonthThenPartThenOffset) {
  const JournalPosition ordered[] = {
      {"", 0},
      {"202611.jsonl", 900},
      {"202612.jsonl", 0},
      {"202612.jsonl", 10},
      {"202612-2.jsonl", 0},
      {"202612-10.jsonl", 0},
      {"202701.jsonl", 0},
  };
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(ordered[i + 1].file);
    EXPECT_LT(ordered[i], ordered[i + 1]);
    EXPECT_GT(ordered[i + 1], ordered[i]);
  }
  EXPECT_EQ(ParseJournalFileName("202612-2.JSONL"), (JournalFileId{202612, 2}));
  // Refused are month 13, a part 1 (the first part bears no number), a part with a leading zero,
  // another extension, a seventh digit and a missing part number.
  for (const char* name : {"202613.jsonl", "202612-1.jsonl", "202612-02.jsonl", "202612.json",
                           "2026121.jsonl", "202612-.jsonl"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ParseJournalFileName(name));
  }
}

// Each test runs on a new fixture object and so on a data root of its own, at first without a
// Journal folder. Append creates what it needs, but a test that puts a file there itself before
// any append has to make the folder first.
class JournalFilesTest : public ::testing::Test {
 protected:
  std::string Journal(const std::string& name) const { return root_ / ("Journal/" + name); }
  void Append(const JournalRecord& record) {
    ASSERT_TRUE(AppendJournalRecord(root_.path(), record));
  }
  TempFolder root_;
};

TEST_F(JournalFilesTest, ReadsForwardAcrossMonthsFromWhereItStopped) {
  // Without any journal, the end and the position to read on from are both the empty start.
  EXPECT_EQ(JournalEnd(root_.path()), (JournalPosition{"", 0}));
  const JournalRead none = ReadJournal(root_.path(), {}, 10);
  EXPECT_TRUE(none.records.empty());
  EXPECT_EQ(none.next, (JournalPosition{"", 0}));

  Append(Record("2026-11-30T23:59:59+01:00", 7001, 1, "nov"));
  Append(Record("2026-12-01T00:00:00+01:00", 7001, 2, "dec one"));
  Append(Record("2026-12-01T00:00:01+01:00", 7002, 1, "dec two"));
  EXPECT_EQ(JournalFiles(root_.path()),
            (std::vector<std::string>{"202611.jsonl", "202612.jsonl"}));

  // The limit of 2 stops the reading inside December, after it has crossed from one file to the
  // next.
  const JournalRead first = ReadJournal(root_.path(), {}, 2);
  EXPECT_EQ(Names(first.records), (std::vector<std::string>{"nov", "dec one"}));
  // A record's position is the start of its own line: offset 0 for the first one in December.
  EXPECT_EQ(first.records[1].position, (JournalPosition{"202612.jsonl", 0}));
  // Going on from first.next neither repeats "dec one" nor skips "dec two".
  const JournalRead rest = ReadJournal(root_.path(), first.next, 10);
  EXPECT_EQ(Names(rest.records), (std::vector<std::string>{"dec two"}));
  EXPECT_EQ(rest.next, JournalEnd(root_.path()));
  EXPECT_EQ(rest.damaged, 0u);

  // A reader that had caught up sees just the new record when it continues from its old position.
  Append(Record("2026-12-01T00:00:02+01:00", 7002, 2, "dec three"));
  EXPECT_EQ(Names(ReadJournal(root_.path(), rest.next, 10).records),
            (std::vector<std::string>{"dec three"}));

  // The month read last was pruned: reading goes on with the next one.
  std::filesystem::remove(Journal("202611.jsonl"));
  // The offset 120 belongs to the removed file and must not be carried over: the next file is read
  // from its beginning.
  EXPECT_EQ(Names(ReadJournal(root_.path(), {"202611.jsonl", 120}, 10).records),
            (std::vector<std::string>{"dec one", "dec two", "dec three"}));
}

// The readings in both directions have to agree on which lines are damaged. Damage costs the line
// it is in and not the lines after it.
TEST_F(JournalFilesTest, DamagedLinesAreSkippedCountedAndPlaced) {
  Append(Record("2026-12-01T10:00:00+01:00", 7001, 1, "one"));
  const std::string good = GetBytes(Journal("202612.jsonl"));
  // A line cut short and glued to the next, junk, an empty line, and a last
  // line that a crash left without its LF.
  PutBytes(Journal("202612.jsonl"),
           good + good.substr(0, 40) + good + "junk\n\n" + good + good.substr(0, good.size() - 1));
  Append(Record("2026-12-02T10:00:00+01:00", 7001, 2, "after"));

  const JournalRead read = ReadJournal(root_.path(), {}, 100);
  // The record without LF was closed by the next append's LF, so it counts.
  EXPECT_EQ(Names(read.records), (std::vector<std::string>{"one", "one", "one", "after"}));
  EXPECT_EQ(read.damaged, 3u);  // the glued line, "junk", the empty line
  ASSERT_TRUE(read.firstDamaged);
  // The first good line ends at good.size(), which is where the glued line starts.
  EXPECT_EQ(*read.firstDamaged, (JournalPosition{"202612.jsonl", good.size()}));
  const JournalNewest newest = ReadJournalNewest(root_.path(), {}, 100);
  EXPECT_EQ(Names(newest.records), (std::vector<std::string>{"after", "one", "one", "one"}));
  EXPECT_EQ(newest.damaged, 3u);
}

// A reader may come while a line is still being written. Such a tail is neither a record nor
// damage, and the position stays before it.
TEST_F(JournalFilesTest, AnUnfinishedLastLineWaitsForItsEnd) {
  Append(Record("2026-12-01T10:00:00+01:00", 7001, 1, "one"));
  const std::string one = GetBytes(Journal("202612.jsonl"));
  const std::string two = JournalLine(Record("2026-12-01T10:00:01+01:00", 7001, 2, "two"));
  PutBytes(Journal("202612.jsonl"), one + two.substr(0, 30));

  const JournalRead before = ReadJournal(root_.path(), {}, 10);
  EXPECT_EQ(Names(before.records), (std::vector<std::string>{"one"}));
  EXPECT_EQ(before.damaged, 0u);
  EXPECT_EQ(before.next, (JournalPosition{"202612.jsonl", one.size()}));
  // The end of the journal is likewise the end of the last finished line, not the size of the
  // file.
  EXPECT_EQ(JournalEnd(root_.path()), before.next);
  EXPECT_EQ(ReadJournalNewest(root_.path(), {}, 10).records.size(), 1u);

  // The same line is now whole, and reading from the position kept before finds it from its first
  // byte.
  PutBytes(Journal("202612.jsonl"), one + two);
  EXPECT_EQ(Names(ReadJournal(root_.path(), before.next, 10).records),
            (std::vector<std::string>{"two"}));
}

TEST_F(JournalFilesTest, AFullMonthFileContinuesInItsNextPart) {
  std::filesystem::create_directory(root_ / "Journal");
  {
    // A month file a few bytes short of the limit, all one damaged line.
    PutBytes(Journal("202612.jsonl"), "x");
    // Growing the file adds zero bytes without any LF. The 50 bytes left are fewer than a record's
    // line needs, so the next append has to open part 2.
    std::filesystem::resize_file(Journal("202612.jsonl"), kJournalFileLimit - 50);
  }
  Append(Record("2026-12-01T10:00:00+01:00", 7001, 1, "one"));
  Append(Record("2026-12-01T10:00:01+01:00", 7001, 2, "two"));
  // The full file stays untouched; it does not even get an LF to close its open line.
  EXPECT_EQ(std::filesystem::file_size(Journal("202612.jsonl")), kJournalFileLimit - 50);
  EXPECT_EQ(JournalFiles(root_.path()),
            (std::vector<std::string>{"202612.jsonl", "202612-2.jsonl"}));
  const JournalRead read = ReadJournal(root_.path(), {}, 10);
  EXPECT_EQ(Names(read.records), (std::vector<std::string>{"one", "two"}));
  // An open line in a file that has a following part counts as damaged at once, while one at the
  // end of the last file would be waited for. Without this the reader would never get past the
  // full file.
  EXPECT_EQ(read.damaged, 1u);
  EXPECT_EQ(read.next, JournalEnd(root_.path()));
  EXPECT_EQ(read.next.file, "202612-2.jsonl");
  const JournalNewest newest = ReadJournalNewest(root_.path(), {}, 10);
  EXPECT_EQ(Names(newest.records), (std::vector<std::string>{"two", "one"}));
  EXPECT_EQ(newest.damaged, 1u);
}

TEST_F(JournalFilesTest, NewestFirstMatchesTheForwardReadingAcrossBlocks) {
  // Enough records that the backward reading crosses many read blocks and a
  // month boundary.
  for (int i = 0; i < 1500; ++i) {
    // Records 0 to 699 fall on 30 November and 700 to 1499 on 1 December, each a second after the
    // one before within its day.
    const int month = i < 700 ? 11 : 12;
    char time[40];
    std::snprintf(time, sizeof time, "2026-%02d-%02dT10:%02d:%02d+01:00", month,
                  month == 11 ? 30 : 1, (i / 60) % 60, i % 60);
    std::string name = "r";  // not "r" + ...: g++ 12 -O3 warns falsely about that form
    name += std::to_string(i);
    Append(Record(time, static_cast<uint16_t>(7001 + i % 3), 1 + i % 5, name));
  }
  const JournalRead forward = ReadJournal(root_.path(), {}, 10000);
  ASSERT_EQ(forward.records.size(), 1500u);

  const JournalNewest all = ReadJournalNewest(root_.path(), {}, 10000);
  ASSERT_EQ(all.records.size(), 1500u);
  // The mirrored index pairs the newest record, 0, with the last one read forwards, 1499. The
  // positions must match too, though the backward reading has to work out where each line starts
  // from the other end.
  for (size_t i = 0; i < 1500; ++i) {
    EXPECT_EQ(all.records[i].name, forward.records[1499 - i].name);
    EXPECT_EQ(all.records[i].position, forward.records[1499 - i].position);
  }
  // A reader that has shown the newest records can go on forwards from end without missing or
  // repeating one.
  EXPECT_EQ(all.end, JournalEnd(root_.path()));
  EXPECT_EQ(all.end, forward.next);

  JournalFilter filter;
  filter.group = 7002;
  filter.device = 2;
  // The limit counts records that pass the filter, not lines looked at: three matches are found 15
  // records apart.
  const JournalNewest some = ReadJournalNewest(root_.path(), filter, 3);
  // i % 3 == 1 and i % 5 == 1: i = 1, 16, 31, ... newest first.
  EXPECT_EQ(Names(some.records), (std::vector<std::string>{"r1486", "r1471", "r1456"}));

  JournalFilter recent;
  // The bound itself is included: records 1490 to 1499 make 10, well under the limit of 100.
  recent.since = forward.records[1490].epochSeconds;
  EXPECT_EQ(ReadJournalNewest(root_.path(), recent, 100).records.size(), 10u);
}

// A FIFO in place of this month's file and of a far later month's, as a
// member of the data root's group can plant them: nothing waits on them, the
// writer goes on in the month's next part, and every reader passes over both,
// so the position read to stays in the real files.
TEST_F(JournalFilesTest, AFifoInPlaceOfAJournalFileIsPassedOver) {
  files::AddDataRoot(root_.path());
  std::filesystem::create_directory(root_ / "Journal");
  for (const char* name : {"202612.jsonl", "209912.jsonl"})
    ASSERT_EQ(mkfifo(Journal(name).c_str(), 0660), 0);
  // First in a child with an alarm: there an open or a read that waits on a
  // FIFO fails the test instead of hanging it.
  const testing::ChildOutcome first = testing::InChild([&] {
    // The answers of the appends are collected as text, because that is what comes back from the
    // child.
    std::string done;
    for (const char* name : {"one", "two"})
      done += AppendJournalRecord(root_.path(), Record("2026-12-01T10:00:00+01:00", 7001, 1, name))
                  ? "appended "
                  : "failed ";
    // What these readings return is dropped here. In the child it only matters that they come
    // back; their results are checked below.
    ReadJournal(root_.path(), {}, 10);
    JournalEnd(root_.path());
    ReadJournalNewest(root_.path(), {}, 10);
    return done;
  });
  // The calls below are the same ones without an alarm, so the test must not go on to them if the
  // child was held up.
  ASSERT_TRUE(first.returned) << "it waited on a FIFO";
  EXPECT_EQ(first.answer, "appended appended ");
  EXPECT_NE(first.errors.find(Journal("202612.jsonl") + "\": it is a FIFO"), std::string::npos)
      << first.errors;

  // The listing goes by name and still shows both FIFOs; it is the readers that pass over them.
  // Part 2 is the writer's way round the first one.
  EXPECT_EQ(JournalFiles(root_.path()),
            (std::vector<std::string>{"202612.jsonl", "202612-2.jsonl", "209912.jsonl"}));
  const JournalRead read = ReadJournal(root_.path(), {}, 10);
  EXPECT_EQ(Names(read.records), (std::vector<std::string>{"one", "two"}));
  // If the position moved on to 209912.jsonl, records appended later to December 2026 would lie
  // behind it and never be read.
  EXPECT_EQ(read.next.file, "202612-2.jsonl");
  EXPECT_EQ(read.next, JournalEnd(root_.path()));
  const JournalNewest newest = ReadJournalNewest(root_.path(), {}, 10);
  EXPECT_EQ(Names(newest.records), (std::vector<std::string>{"two", "one"}));
  EXPECT_EQ(newest.end, read.next);
  // Once the FIFO of the later month is gone and that month's file is real,
  // reading goes on from where it was into it.
  std::filesystem::remove(Journal("209912.jsonl"));
  // With the FIFO removed, this append makes a real file of that name, which the position kept
  // from before must lead into.
  Append(Record("2099-12-01T10:00:00+01:00", 7001, 1, "later"));
  EXPECT_EQ(Names(ReadJournal(root_.path(), read.next, 10).records),
            (std::vector<std::string>{"later"}));
}

}  // namespace
}  // namespace korval
