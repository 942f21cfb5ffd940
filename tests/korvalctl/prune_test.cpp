// korvalctl prune on a real group tree: what goes, what stays (other names,
// the current month's folder, anything behind a symbolic link), and --dry-run.
#include <gmock/gmock.h>

#include "tests/korvalctl/ctl_fixture.h"

namespace korval::ctl::testing {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The clock stands at 2024-01-01 12:00; 30 days before is 2023-12-02.
class PruneTest : public CtlTest {
 protected:
  // Builds group 7001 with files on both sides of the cut, and 7002 with one old log that shows
  // whether a run reached beyond the group it was given.
  void SetUp() override {
    group_ = Group("7001");
    PutBytes(root_ + "GroupList.txt", "7001\r\n7002\r\n");
    for (const char* file : kKept)
      Make(group_ + file);
    for (const char* file : kRemoved)
      Make(group_ + file);
    fs::create_directories(base_ + "outside/");
    Make(base_ + "outside/20230901.CSV");
    fs::create_directory_symlink(base_ + "outside", group_ + "127.0.3.1/9");
    fs::create_symlink(base_ + "outside/20230901.CSV", group_ + "127.0.3.1/12/20231101.CSV");
    Make(Group("7002") + "202001.CSV");
  }
  // Makes the parent folders first, as the device files lie two levels down. Every file is written
  // just now, so its age can only come from its name.
  void Make(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    PutBytes(path, "x\r\n");
  }

  // A monthly log has to stay as long as part of its month is on or after the cut: December 2023
  // reaches past 2023-12-02. 2023 and 202313 are no valid months, so these files stay too.
  static constexpr const char* kKept[] = {
      "202312.CSV",  // its month ends after the cut
      "202401.CSV",
      "notes.CSV",
      "2023.CSV",
      "202313.CSV",
      "127.0.3.1/KORVAL.ini",
      "127.0.3.1/12/20231202.CSV",  // the first day that is kept
      "127.0.3.1/1/20240101.CSV",
      "127.0.3.1/10/readme.txt",
      "127.0.3.1/01/20230101.CSV",  // not a month folder of the kernel
      "backup/1/20230101.CSV",      // not a device folder
  };
  // November 2023 ended before the cut, and its lower-case ending must not save it. 20231201 is
  // the last day to go, one before the first that is kept.
  static constexpr const char* kRemoved[] = {
      "202310.CSV",
      "202311.csv",
      "127.0.3.1/11/20231130.CSV",
      "127.0.3.1/12/20231201.CSV",
      "127.0.3.2/1/20230105.CSV",  // last year's, in the current month's folder
  };
  std::string group_;
};

TEST_F(PruneTest, RemovesOldLogsAndEmptiedMonthFoldersAndNamesEach) {
  const Result r = Ctl({"prune", "--older-than", "30"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  for (const char* file : kKept)
    EXPECT_TRUE(Exists(group_ + file)) << file;
  for (const char* file : kRemoved) {
    EXPECT_FALSE(Exists(group_ + file)) << file;
    EXPECT_THAT(r.out, HasSubstr("removed " + group_ + file + "\n"));
  }
  // The run took the only file of folder 11, so the folder goes too; folder 12 still holds a kept
  // day.
  EXPECT_FALSE(Exists(group_ + "127.0.3.1/11"));
  EXPECT_TRUE(Exists(group_ + "127.0.3.2/1"));  // the current month's folder stays
  EXPECT_THAT(r.out, HasSubstr("removed " + group_ + "127.0.3.1/11\n"));
  // Behind and of symbolic links nothing is touched.
  EXPECT_TRUE(Exists(base_ + "outside/20230901.CSV"));
  EXPECT_TRUE(fs::is_symlink(group_ + "127.0.3.1/9"));
  EXPECT_TRUE(fs::is_symlink(group_ + "127.0.3.1/12/20231101.CSV"));
  // The daily logs are 20231130, 20231201 and 20230105. The monthly ones are 202310 and 202311 of
  // group 7001 and 202001 of 7002, as a run without a group takes both.
  EXPECT_THAT(r.out, HasSubstr("removed 3 daily data logs, 1 month folders, 3 monthly event "
                               "logs older than 2023-12-02\n"));
  EXPECT_FALSE(Exists(root_ + "7002/202001.CSV"));
}

TEST_F(PruneTest, OneGroupAloneAndDryRun) {
  const Result dry = Ctl({"prune", "--dry-run", "--older-than", "30", "7001"});
  ASSERT_EQ(dry.code, kExitOk) << dry.err;
  for (const char* file : kRemoved) {
    EXPECT_TRUE(Exists(group_ + file)) << file;
    EXPECT_THAT(dry.out, HasSubstr("would remove " + group_ + file + "\n"));
  }
  // The same command without --dry-run now finds the whole tree and removes from it.
  ASSERT_EQ(Ctl({"prune", "--older-than", "30", "7001"}).code, kExitOk);
  EXPECT_FALSE(Exists(group_ + "202310.CSV"));
  EXPECT_TRUE(Exists(root_ + "7002/202001.CSV"));
}

TEST_F(PruneTest, TheEventJournalGoesByMonthLikeTheMonthlyLogsButOnlyForAllGroups) {
  const std::string journal = root_ + "Journal/";
  // Neither the -2 after the month nor the upper-case ending may keep the second file; its month
  // decides.
  for (const char* file : {"202310.jsonl", "202311-2.JSONL", "202312.jsonl", "202401.jsonl",
                           "notes.jsonl"})
    Make(journal + file);
  fs::create_symlink(base_ + "outside/20230901.CSV", journal + "202309.jsonl");

  // The journal holds the events of all groups together, so a run for one group has to leave it
  // alone.
  const Result one = Ctl({"prune", "--older-than", "30", "7001"});
  ASSERT_EQ(one.code, kExitOk) << one.err;
  EXPECT_TRUE(Exists(journal + "202310.jsonl"));
  EXPECT_THAT(one.out, ::testing::Not(HasSubstr("journal")));

  const Result all = Ctl({"prune", "--older-than", "30"});
  ASSERT_EQ(all.code, kExitOk) << all.err;
  EXPECT_FALSE(Exists(journal + "202310.jsonl"));
  EXPECT_FALSE(Exists(journal + "202311-2.JSONL"));
  for (const char* file : {"202312.jsonl", "202401.jsonl", "notes.jsonl"})
    EXPECT_TRUE(Exists(journal + file)) << file;
  EXPECT_TRUE(fs::is_symlink(journal + "202309.jsonl"));
  EXPECT_THAT(all.out, HasSubstr("removed " + journal + "202310.jsonl\n"));
  // Two files are counted, 202310 and 202311-2; the link 202309 is neither removed nor counted.
  EXPECT_THAT(all.out, HasSubstr("removed 2 event journal files older than 2023-12-02\n"));
}

TEST_F(PruneTest, RefusesWithoutAPlainNumberOfDays) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"prune"},
                                               {"prune", "--older-than"},
                                               {"prune", "--older-than", "0"},
                                               {"prune", "--older-than", "-5"},
                                               {"prune", "--older-than", "x"},
                                               {"prune", "--older-than", "30", "7001", "7002"}}) {
    SCOPED_TRACE(args.size());
    EXPECT_EQ(Ctl(args).code, kExitUsage);
  }
  // 7003 is a well-formed port that is not in GroupList.txt, so the run fails instead of reporting
  // wrong usage.
  EXPECT_EQ(Ctl({"prune", "--older-than", "30", "7003"}).code, kExitFailed);
  // An old log that a valid run would take is still there after all the refused ones.
  EXPECT_TRUE(Exists(group_ + "202310.CSV"));
}

}  // namespace
}  // namespace korval::ctl::testing
