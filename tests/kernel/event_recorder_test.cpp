#include "kernel/event_recorder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korval::kernel {
namespace {

std::filesystem::path UniqueFolder() {
  return std::filesystem::temp_directory_path() /
         ("korval_recorder_" + std::to_string(getpid()) + "_" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

DateTime At(int year, int month, int day, int hour, int minute, int second) {
  return ToDateTime(LocalTime{year, month, day, hour, minute, second, 0});
}

TEST(EventLineTest, BothFormatsByteForByte) {
  std::setlocale(LC_TIME, "C");
  struct Case {
    const char* name;
    const char* text;
    const char* separator;
    const char* lastEvent;
    const char* monthly;
  };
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

class EventRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_TIME, "C");
    std::filesystem::create_directories(root_ / "7001");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string Read(const std::string& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> Names(const std::string& relative) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / relative)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path root_ = UniqueFolder();
  ManualClock clock_{At(2024, 1, 5, 9, 7, 3)};
  KernelTexts texts_ = KernelTexts::FromFile(LanguageFile::Parse("Sta3=On battery\r\n"));
  EventRecorder recorder_{root_.string() + "/", root_.string() + "/7001/", ",", texts_, clock_};
};

TEST_F(EventRecorderTest, AppendsToBothFilesWithLineEnds) {
  EXPECT_TRUE(recorder_.RecordEvent(3, "UPS A"));
  EXPECT_TRUE(recorder_.RecordEvent(18, "UPS A"));  // no text for 18
  EXPECT_TRUE(recorder_.RecordEvent(4, "UPS B"));   // key missing from the file
  EXPECT_EQ(Read("LastEvent.Txt"),
            "[09:07:03]  UPS A >>  On battery\r\n"
            "[09:07:03]  UPS A >>  \r\n"
            "[09:07:03]  UPS B >>  \r\n");
  EXPECT_EQ(Read("7001/202401.CSV"),
            "UPS A,01/05/24 09:07:03,On battery\r\n"
            "UPS A,01/05/24 09:07:03,\r\n"
            "UPS B,01/05/24 09:07:03,\r\n");
}

TEST_F(EventRecorderTest, ExistingFilesAreFoundWithoutRegardToCase) {
  std::ofstream(root_ / "lastevent.txt", std::ios::binary) << "old\r\n";
  std::ofstream(root_ / "7001" / "202401.csv", std::ios::binary) << "old\r\n";
  EXPECT_TRUE(recorder_.RecordEvent(3, "UPS A"));
  EXPECT_EQ(Names(""), (std::vector<std::string>{"7001", "lastevent.txt"}));
  EXPECT_EQ(Names("7001"), std::vector<std::string>{"202401.csv"});
  EXPECT_EQ(Read("lastevent.txt"), "old\r\n[09:07:03]  UPS A >>  On battery\r\n");
}

TEST_F(EventRecorderTest, ANewMonthStartsANewMonthlyLog) {
  clock_.Set(At(2024, 1, 31, 23, 59, 59));
  EXPECT_TRUE(recorder_.RecordEvent(3, "UPS A"));
  clock_.Set(At(2024, 2, 1, 0, 0, 0));
  EXPECT_TRUE(recorder_.RecordEvent(3, "UPS A"));
  EXPECT_EQ(Read("7001/202401.CSV"), "UPS A,01/31/24 23:59:59,On battery\r\n");
  EXPECT_EQ(Read("7001/202402.CSV"), "UPS A,02/01/24,On battery\r\n");
  EXPECT_EQ(Read("LastEvent.Txt"),
            "[23:59:59]  UPS A >>  On battery\r\n"
            "[00:00:00]  UPS A >>  On battery\r\n");
}

TEST_F(EventRecorderTest, ALockedLastEventFileLosesOnlyItsLine) {
  const std::string path = (root_ / "LastEvent.Txt").string();
  std::ofstream(path, std::ios::binary) << "kept\r\n";
  const int holder = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);

  EXPECT_FALSE(recorder_.RecordEvent(3, "UPS A"));
  close(holder);

  EXPECT_EQ(Read("LastEvent.Txt"), "kept\r\n");
  EXPECT_EQ(Read("7001/202401.CSV"), "UPS A,01/05/24 09:07:03,On battery\r\n");
}

}  // namespace
}  // namespace korval::kernel
