/*
 * Checks how one device event is written to three places, the LastEvent.Txt file, the group's
 * monthly CSV and the journal, and what becomes of it when one of them cannot be written. The
 * fixture builds a recorder on a temporary root with a clock set by hand; a test calls Record and
 * reads the files back. When a place fails, the call returns false and the event waits, and a
 * later Flush writes just what is still owed, so nothing appears twice. Failures are made with a
 * held lock, a directory in the file's place and a file size limit. The group folder and the C
 * time locale have to be set up before the first event.
 */
#include "kernel/event_recorder.h"
#include "tests/support/temp_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korval::kernel {
namespace {

using korval::testing::GetBytes;

// The process id keeps parallel runs apart, the test name the tests of one run. Works only while a
// test is running, because current_test_info is null otherwise; the fixture's members are
// initialised within that time.
std::filesystem::path UniqueFolder() {
  return std::filesystem::temp_directory_path() /
         ("korval_recorder_" + std::to_string(getpid()) + "_" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

DateTime At(int year, int month, int day, int hour, int minute, int second) {
  return ToDateTime(LocalTime{year, month, day, hour, minute, second, 0});
}

TEST(EventLineTest, BothFormatsByteForByte) {
  // The expected dates are month first with a two-digit year, 01/05/24 for 5 January, as the C
  // locale writes them. Another time locale could give another order.
  std::setlocale(LC_TIME, "C");
  struct Case {
    const char* name;
    const char* text;
    const char* separator;
    const char* lastEvent;
    const char* monthly;
  };
  // An empty text or name still leaves its place in the line: without a name, three spaces stand
  // before ">>" and the CSV line begins with the separator.
  const Case cases[] = {
      {"UPS A", "On battery", ",", "[09:07:03]  UPS A >>  On battery",
       "UPS A,01/05/24 09:07:03,On battery"},
      {"UPS A", "", ";", "[09:07:03]  UPS A >>  ", "UPS A;01/05/24 09:07:03;"},
      {"", "Link lost", ",", "[09:07:03]   >>  Link lost", ",01/05/24 09:07:03,Link lost"},
      // Written as given: the list editor keeps ">>" out of names, and fields are never quoted.
      {"a>>b", "x,y", ",", "[09:07:03]  a>>b >>  x,y", "a>>b,01/05/24 09:07:03,x,y"},
  };
  const DateTime now = At(2024, 1, 5, 9, 7, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastEvent);
    EXPECT_EQ(LastEventLine(now, c.name, c.text), c.lastEvent);
    EXPECT_EQ(MonthlyLogLine(now, c.name, c.text, c.separator), c.monthly);
  }
  // Midnight to the second: the date alone.
  EXPECT_EQ(MonthlyLogLine(At(2024, 2, 1, 0, 0, 0), "U", "t", ","), "U,02/01/24,t");
}

// The members are initialised in order of declaration, and recorder_ comes last because it is
// built from the root, the texts, the clock and the report list.
class EventRecorderTest : public ::testing::Test {
 protected:
  // Runs after the recorder has been built, so the folders do not exist yet during its
  // construction.
  void SetUp() override {
    std::setlocale(LC_TIME, "C");
    std::filesystem::create_directories(root_ / "7001");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string Read(const std::string& relative) const { return GetBytes(root_ / relative); }
  std::vector<std::string> Names(const std::string& relative) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / relative)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory is listed in no fixed order, so the names are sorted before a test compares
    // them.
    std::sort(names.begin(), names.end());
    return names;
  }

  bool Record(uint8_t code, const std::string& name) {
    const size_t device = name == "UPS B" ? 1 : 0;
    return recorder_.RecordEvent(code, device, name, "10.0.0." + std::to_string(device + 1));
  }

  std::filesystem::path root_ = UniqueFolder();
  ManualClock clock_{At(2024, 1, 5, 9, 7, 3)};
  // Code 3 is the one with a text. Other codes give an empty text, which the tests use for events
  // that must be recorded nonetheless.
  KernelTexts texts_ = KernelTexts::FromFile(LanguageFile::Parse("Sta3=On battery\r\n"));
  std::vector<std::string> reports_;
  EventRecorder recorder_{root_.string() + "/", root_.string() + "/7001/", ",", texts_, clock_,
                          7001, [this](std::string_view message) { reports_.emplace_back(message); }};
};

TEST_F(EventRecorderTest, AppendsToBothFilesWithLineEnds) {
  EXPECT_TRUE(Record(3, "UPS A"));
  EXPECT_TRUE(Record(18, "UPS A"));  // no text for 18
  EXPECT_TRUE(Record(4, "UPS B"));   // key missing from the file
  EXPECT_EQ(Read("LastEvent.Txt"),
            "[09:07:03]  UPS A >>  On battery\r\n"
            "[09:07:03]  UPS A >>  \r\n"
            "[09:07:03]  UPS B >>  \r\n");
  EXPECT_EQ(Read("7001/202401.CSV"),
            "UPS A,01/05/24 09:07:03,On battery\r\n"
            "UPS A,01/05/24 09:07:03,\r\n"
            "UPS B,01/05/24 09:07:03,\r\n");
}

// On a file system that tells case apart, opening the usual names would start second files beside
// the old ones. The listings show that the existing files were continued and just the Journal
// folder was added.
TEST_F(EventRecorderTest, ExistingFilesAreFoundWithoutRegardToCase) {
  std::ofstream(root_ / "lastevent.txt", std::ios::binary) << "old\r\n";
  std::ofstream(root_ / "7001" / "202401.csv", std::ios::binary) << "old\r\n";
  EXPECT_TRUE(Record(3, "UPS A"));
  EXPECT_EQ(Names(""), (std::vector<std::string>{"7001", "Journal", "lastevent.txt"}));
  EXPECT_EQ(Names("7001"), std::vector<std::string>{"202401.csv"});
  EXPECT_EQ(Read("lastevent.txt"), "old\r\n[09:07:03]  UPS A >>  On battery\r\n");
}

// Two events one second apart fall into different CSV files, chosen by the month of the event.
// LastEvent.Txt goes on as one file, and its lines carry the time without a date.
TEST_F(EventRecorderTest, ANewMonthStartsANewMonthlyLog) {
  clock_.Set(At(2024, 1, 31, 23, 59, 59));
  EXPECT_TRUE(Record(3, "UPS A"));
  clock_.Set(At(2024, 2, 1, 0, 0, 0));
  EXPECT_TRUE(Record(3, "UPS A"));
  EXPECT_EQ(Read("7001/202401.CSV"), "UPS A,01/31/24 23:59:59,On battery\r\n");
  EXPECT_EQ(Read("7001/202402.CSV"), "UPS A,02/01/24,On battery\r\n");
  EXPECT_EQ(Read("LastEvent.Txt"),
            "[23:59:59]  UPS A >>  On battery\r\n"
            "[00:00:00]  UPS A >>  On battery\r\n");
}

TEST_F(EventRecorderTest, EachEventIsAlsoAJournalRecordOfTheSameMoment) {
  EXPECT_TRUE(Record(3, "UPS A"));
  EXPECT_TRUE(Record(4, "UPS B"));
  const JournalRead read = ReadJournal(root_.string() + "/", {}, 10);
  ASSERT_EQ(read.records.size(), 2u);
  const JournalRecord& first = read.records[0];
  // The first 19 characters reach to the seconds; what follows them is not compared.
  EXPECT_EQ(first.time.substr(0, 19), "2024-01-05T09:07:03");
  // The -1 turns a failed conversion into a mismatch instead of reading an empty optional.
  EXPECT_EQ(first.epochSeconds, LocalToEpoch(ToLocalTime(At(2024, 1, 5, 9, 7, 3))).value_or(-1));
  EXPECT_EQ(first.group, 7001);
  // The journal counts devices from 1, so index 0 is written as 1 and index 1 as 2.
  EXPECT_EQ(first.device, 1);
  EXPECT_EQ(first.address, "10.0.0.1");
  EXPECT_EQ(first.name, "UPS A");
  EXPECT_EQ(first.code, 3);
  EXPECT_EQ(first.text, "On battery");
  EXPECT_EQ(read.records[1].device, 2);
  EXPECT_EQ(read.records[1].name, "UPS B");
  EXPECT_EQ(read.records[1].code, 4);
  EXPECT_EQ(read.records[1].text, "");
  EXPECT_EQ(JournalFiles(root_.string() + "/"), std::vector<std::string>{"202401.jsonl"});
}

TEST_F(EventRecorderTest, ALockedLastEventFileGetsItsLineWhenTheLockIsFree) {
  const std::string path = (root_ / "LastEvent.Txt").string();
  std::ofstream(path, std::ios::binary) << "kept\r\n";
  // A flock lock belongs to the open file description, so this second opening shuts the recorder
  // out although both are in one process.
  const int holder = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);

  // False although two of the three places have the event: it counts as waiting until the last one
  // is written.
  EXPECT_FALSE(Record(3, "UPS A"));
  EXPECT_EQ(Read("LastEvent.Txt"), "kept\r\n");
  EXPECT_EQ(Read("7001/202401.CSV"), "UPS A,01/05/24 09:07:03,On battery\r\n");
  EXPECT_EQ(recorder_.Waiting(), 1u);
  // Closing the one descriptor that holds the lock also releases it.
  close(holder);

  EXPECT_TRUE(recorder_.Flush());
  EXPECT_EQ(Read("LastEvent.Txt"), "kept\r\n[09:07:03]  UPS A >>  On battery\r\n");
  EXPECT_EQ(Read("7001/202401.CSV"), "UPS A,01/05/24 09:07:03,On battery\r\n");
  // Flush has added the missing line alone; the CSV and the journal, written at the first try, do
  // not get the event again.
  EXPECT_EQ(ReadJournal(root_.string() + "/", {}, 10).records.size(), 1u);
}

// A file size limit stands in for a full disk: writes past it fall short or
// fail as they do when the blocks run out.
class FullDisk {
 public:
  // The limit holds for each file by itself, not for their sum, so a short file can still grow
  // while a longer one is full. It applies to the whole process until End.
  explicit FullDisk(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // By default this signal ends the process. Ignored, it lets the write fail with "File too
    // large", which the recorder can handle.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Lowers the soft limit and keeps the hard one, so End can raise it again without special
    // rights.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Restores the limit when a failed assertion leaves the test early. After an explicit End it
  // merely sets the same values again.
  ~FullDisk() { End(); }
  void End() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, SIG_DFL);
  }

 private:
  rlimit saved_{};
};

TEST_F(EventRecorderTest, OnAFullDiskEventsWaitWholeAndFollowInOrderWhenThereIsRoom) {
  FullDisk full(200);  // room for one journal record, not two
  EXPECT_TRUE(Record(3, "UPS A"));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(Record(3, "UPS B"));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(Record(4, "UPS A"));
  EXPECT_EQ(recorder_.Waiting(), 2u);
  EXPECT_FALSE(recorder_.Flush());
  ASSERT_EQ(reports_.size(), 1u);  // once, however often it is tried
  EXPECT_NE(reports_[0].find("Journal"), std::string::npos) << reports_[0];
  EXPECT_NE(reports_[0].find("File too large"), std::string::npos) << reports_[0];
  // Whole lines only. The journal's second record waits and the third waits
  // behind it; the other files, which had room, have every line.
  EXPECT_EQ(Read("LastEvent.Txt"),
            "[09:07:03]  UPS A >>  On battery\r\n"
            "[09:07:04]  UPS B >>  On battery\r\n"
            "[09:07:05]  UPS A >>  \r\n");
  EXPECT_EQ(Read("7001/202401.CSV"),
            "UPS A,01/05/24 09:07:03,On battery\r\n"
            "UPS B,01/05/24 09:07:04,On battery\r\n"
            "UPS A,01/05/24 09:07:05,\r\n");
  EXPECT_EQ(ReadJournal(root_.string() + "/", {}, 10).records.size(), 1u);

  full.End();
  EXPECT_TRUE(recorder_.Flush());
  EXPECT_EQ(recorder_.Waiting(), 0u);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[1], "events are written again: 2 kept events written late");
  EXPECT_EQ(Read("LastEvent.Txt"),
            "[09:07:03]  UPS A >>  On battery\r\n"
            "[09:07:04]  UPS B >>  On battery\r\n"
            "[09:07:05]  UPS A >>  \r\n");
  EXPECT_EQ(Read("7001/202401.CSV"),
            "UPS A,01/05/24 09:07:03,On battery\r\n"
            "UPS B,01/05/24 09:07:04,On battery\r\n"
            "UPS A,01/05/24 09:07:05,\r\n");
  const JournalRead read = ReadJournal(root_.string() + "/", {}, 10);
  ASSERT_EQ(read.records.size(), 3u);
  // The part of the second record that still fitted must not stay in the file, or the record
  // written later would follow a fragment.
  EXPECT_EQ(read.damaged, 0u);
  // The waiting events were one second apart and stay so, which shows that they keep the time they
  // happened and not the time of the flush.
  EXPECT_EQ(read.records[1].epochSeconds + 1, read.records[2].epochSeconds);  // their own times
}

TEST_F(EventRecorderTest, AFileThatCannotBeWrittenHoldsBackNoLineOfTheOthers) {
  // A directory cannot be opened for writing even by root, which a file without write permission
  // would not ensure.
  std::filesystem::create_directory(root_ / "LastEvent.Txt");  // never opens as a file
  EXPECT_FALSE(Record(3, "UPS A"));
  EXPECT_FALSE(Record(4, "UPS B"));
  EXPECT_FALSE(recorder_.Flush());
  EXPECT_EQ(recorder_.Waiting(), 2u);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("LastEvent.Txt"), std::string::npos) << reports_[0];
  // Unlike the places behind the failing one, which must wait for their own order, the journal and
  // the CSV receive both events at once.
  EXPECT_EQ(ReadJournal(root_.string() + "/", {}, 10).records.size(), 2u);
  EXPECT_EQ(Read("7001/202401.CSV"),
            "UPS A,01/05/24 09:07:03,On battery\r\n"
            "UPS B,01/05/24 09:07:03,\r\n");

  std::filesystem::remove(root_ / "LastEvent.Txt");
  EXPECT_TRUE(recorder_.Flush());
  EXPECT_EQ(Read("LastEvent.Txt"),
            "[09:07:03]  UPS A >>  On battery\r\n"
            "[09:07:03]  UPS B >>  \r\n");
  EXPECT_EQ(ReadJournal(root_.string() + "/", {}, 10).records.size(), 2u);  // none twice
  ASSERT_EQ(reports_.size(), 2u);
}

TEST_F(EventRecorderTest, AtMostTheLimitOfEventsWaitsAndTheLossIsTold) {
  // With one byte allowed per file no line fits whole in any of the three places, so each event
  // has to wait.
  FullDisk full(1);
  // Five more than the limit: the queue stays at 1000 and drops the five oldest, and the loss is
  // told in the report on recovery, not for each event.
  for (size_t i = 0; i < kKeptEventLimit + 5; ++i)
    Record(3, "UPS A");
  EXPECT_EQ(recorder_.Waiting(), kKeptEventLimit);
  full.End();
  EXPECT_TRUE(recorder_.Flush());
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[1], "events are written again: 1000 kept events written late, 5 older events "
                         "lost (more than 1000 were waiting)");
  // The lost events are missing for good, so the journal ends with 1000 records for 1005 events.
  EXPECT_EQ(ReadJournal(root_.string() + "/", {}, 2000).records.size(), kKeptEventLimit);
}

}  // namespace
}  // namespace korval::kernel
