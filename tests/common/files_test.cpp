/*
 * Exercises the file helpers on real files in temporary folders: finding a name whatever its case,
 * splitting lines, reading, writing and locking. Tests plant content with PutBytes and mostly
 * compare the result through GetBytes, so a write is not judged by the library's own reader alone.
 * Two scope guards bring about failures: FileSizeLimit makes writes run out of room and HeldLock
 * keeps a file locked. Their destructors undo this, which is why several tests repeat the call
 * after the inner block to show that it then succeeds.
 */
#include "common/platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace korval::files {
namespace {

using korval::testing::GetBytes;
using korval::testing::PutBytes;
using korval::testing::TempFolder;
using ::testing::ElementsAreArray;

// Each part of a path is matched on its own: "Group7/New.txt" takes the existing folder's spelling
// and keeps the new file's. Planting both a.txt and A.TXT needs a file system that tells case
// apart.
TEST(ResolveTest, ExistingEntryOfAnyCaseIsUsedAndNewNamesKeepTheirSpelling) {
  TempFolder dir;
  PutBytes(dir / "Cmdbuffer.dat", "");
  PutBytes(dir / "a.txt", "");
  PutBytes(dir / "A.TXT", "");
  std::filesystem::create_directory(dir / "group7");
  PutBytes(dir / "group7/IPList.txt", "");

  struct Case {
    const char* given;
    const char* expected;
  } cases[] = {
      {"Cmdbuffer.Dat", "Cmdbuffer.dat"},
      {"CMDBUFFER.DAT", "Cmdbuffer.dat"},
      {"LastEvent.Txt", "LastEvent.Txt"},  // new file: spelling as given
      {"GROUP7/iplist.TXT", "group7/IPList.txt"},
      {"Group7/New.txt", "group7/New.txt"},
      {"NewDir/IPList.txt", "NewDir/IPList.txt"},
      // two entries that differ only in case: the exact spelling wins, else
      // always the same one
      {"a.txt", "a.txt"},
      {"A.TXT", "A.TXT"},
      {"a.Txt", "A.TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(Resolve(dir.path(), c.given), dir / c.expected);
  }
}

// Look-ups of a missing name are remembered while the folder stays unchanged;
// an entry that another program adds or removes later must still be seen.
TEST(ResolveTest, SeesEntriesAddedAndRemovedAfterAMissInAFolderThatWasStill) {
  TempFolder dir;
  // Back-dated: the folder has not changed for an hour.
  const auto makeStill = [&dir] {
    // The two times are access and modification. A failed ASSERT leaves only this lambda, and the
    // test goes on.
    const timespec hourAgo{time(nullptr) - 3600, 0};
    const timespec times[2] = {hourAgo, hourAgo};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.path().c_str(), times, 0), 0);
  };
  makeStill();
  EXPECT_EQ(Resolve(dir.path(), "Cmdbuffer.Dat"), dir / "Cmdbuffer.Dat");
  // Asked twice so that the second look-up can be answered from memory; the entry added next
  // changes the folder's modification time and must end that.
  EXPECT_EQ(Resolve(dir.path(), "Cmdbuffer.Dat"), dir / "Cmdbuffer.Dat");
  PutBytes(dir / "CMDBUFFER.DAT", "");
  EXPECT_EQ(Resolve(dir.path(), "Cmdbuffer.Dat"), dir / "CMDBUFFER.DAT");
  // Within the same second this gives the folder the very modification time it had at the first
  // miss, and the entry must still be found.
  makeStill();
  EXPECT_EQ(Resolve(dir.path(), "Cmdbuffer.Dat"), dir / "CMDBUFFER.DAT");
  EXPECT_EQ(Resolve(dir.path(), "Cmdbuffer.Dat"), dir / "CMDBUFFER.DAT");
  std::filesystem::remove(dir / "CMDBUFFER.DAT");
  EXPECT_EQ(Resolve(dir.path(), "Cmdbuffer.Dat"), dir / "Cmdbuffer.Dat");
  makeStill();
  // Asked in another spelling than before: a missing name comes back as this caller wrote it, not
  // as an earlier one did.
  EXPECT_EQ(Resolve(dir.path(), "cmdbuffer.dat"), dir / "cmdbuffer.dat");
  PutBytes(dir / "Cmdbuffer.Dat", "");
  EXPECT_EQ(Resolve(dir.path(), "cmdbuffer.dat"), dir / "Cmdbuffer.Dat");
}

// The kernel looks for its command file every second without opening it while
// the folder says there is none; one a writer adds, in any spelling, is seen.
TEST(ResolveTest, ResolveExistingSaysMissingOnlyWhileTheStillFolderIsUnchanged) {
  TempFolder dir;
  const auto makeStill = [&dir] {
    const timespec hourAgo{time(nullptr) - 3600, 0};
    const timespec times[2] = {hourAgo, hourAgo};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.path().c_str(), times, 0), 0);
  };
  // Unlike Resolve, this can return nullopt, meaning known to be missing. A path returned is no
  // promise that the file exists: the first look at an empty folder gives the name as asked.
  const auto lookUp = [&dir] { return ResolveExisting(dir.path(), "Cmdbuffer.Dat"); };
  makeStill();
  EXPECT_EQ(lookUp(), dir / "Cmdbuffer.Dat") << "the first look reads the folder";
  EXPECT_EQ(lookUp(), std::nullopt);
  PutBytes(dir / "cmdbuffer.dat", "");
  EXPECT_EQ(lookUp(), dir / "cmdbuffer.dat");
  makeStill();
  EXPECT_EQ(lookUp(), dir / "cmdbuffer.dat");
  EXPECT_EQ(lookUp(), dir / "cmdbuffer.dat") << "remembered as another spelling, not as missing";
  std::filesystem::remove(dir / "cmdbuffer.dat");
  EXPECT_EQ(lookUp(), dir / "Cmdbuffer.Dat");
  PutBytes(dir / "Cmdbuffer.Dat", "");
  EXPECT_EQ(lookUp(), dir / "Cmdbuffer.Dat");
  // A folder that changed within the last seconds is never answered from memory.
  std::filesystem::remove(dir / "Cmdbuffer.Dat");
  EXPECT_EQ(lookUp(), dir / "Cmdbuffer.Dat");
  // The second look is the one that counts: had the miss just now been remembered, it would return
  // nullopt as in the still folder above.
  EXPECT_EQ(lookUp(), dir / "Cmdbuffer.Dat");
}

TEST(SplitLinesTest, AcceptsCrLfBareCrAndBareLf) {
  struct Case {
    // A std::string and not a char pointer, because one case holds a NUL: its length of 4 counts
    // x, CR, LF and the NUL, which must survive as a line of its own.
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\rc", {"a", "b", "c"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},  // LF CR is two line ends
      {"a\r\r\nb", {"a", "", "b"}},
      {"\r\n", {""}},
      {"a\r\n\r\n", {"a", ""}},
      {std::string("x\r\n\0", 4), {"x", std::string(1, '\0')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    // A line end closes a line and opens no further one, so "a\r\n" is one line and empty text is
    // none. CR LF is taken as a pair first: "a\r\r\nb" has two ends, CR and CR LF, with an empty
    // line between.
    EXPECT_THAT(SplitLines(c.text), ElementsAreArray(c.lines));
  }
}

TEST(FileWriteTest, AppendLineCreatesAndEndsEachLineWithCrLf) {
  TempFolder dir;
  const std::string path = dir / "LastEvent.Txt";
  ASSERT_TRUE(AppendLine(path, "[10:00:00]  UPS1 >>  on battery"));
  ASSERT_TRUE(AppendLine(path, ""));
  EXPECT_EQ(GetBytes(path), "[10:00:00]  UPS1 >>  on battery\r\n\r\n");
}

TEST(FileWriteTest, WriteFileReplacesLongerContentWhole) {
  TempFolder dir;
  const std::string path = dir / "GroupList.txt";
  PutBytes(path, "7001\r\n7002\r\n7003\r\n");
  ASSERT_TRUE(WriteLines(path, {"7005"}));
  EXPECT_EQ(GetBytes(path), "7005\r\n");
  ASSERT_TRUE(WriteFile(path, ""));
  EXPECT_EQ(GetBytes(path), "");
  // An empty file is an empty list, distinct from the nullopt of a missing one.
  EXPECT_EQ(ReadLines(path), std::vector<std::string>{});
}

TEST(FileWriteTest, WriteAtChangesBytesInPlaceAndCreatesOnlyWhenAsked) {
  TempFolder dir;
  const std::string path = dir / "DisData.Dat";
  const uint8_t xy[] = {'X', 'Y'};
  PutBytes(path, "abcdef");
  ASSERT_TRUE(WriteAt(path, 2, xy));
  EXPECT_EQ(GetBytes(path), "abXYef");  // not truncated
  // Two bytes at offset 5 of a 6-byte file overwrite the last one and extend the file to 7.
  ASSERT_TRUE(WriteAt(path, 5, xy));
  EXPECT_EQ(GetBytes(path), "abXYeXY");

  const std::string missing = dir / "Cmd.Dat";
  EXPECT_FALSE(WriteAt(missing, 0, xy));
  EXPECT_FALSE(Exists(missing));
  // Starting at offset 1 in a new file leaves byte 0 unwritten, and it reads as zero.
  EXPECT_TRUE(WriteAt(missing, 1, xy, Create::IfMissing));
  EXPECT_EQ(GetBytes(missing), std::string("\0XY", 3));
}

// A file size limit stands in for a full disk: writes past it fall short or
// fail just as they do when the blocks run out.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // SIGXFSZ would end the process by default; ignored, it lets the write return an error
    // instead. This comes before the limit takes effect.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit is lowered, as a process without privileges could not raise the hard one
    // again. The limit holds for the whole process, so keep the guard's scope short.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, SIG_DFL);
  }

 private:
  rlimit saved_{};
};

TEST(FileWriteTest, OnAFullDiskEveryWriteIsWholeOrLeavesTheFileAsItWas) {
  TempFolder dir;
  const std::string path = dir / "LastEvent.Txt";
  const std::string before = "[10:00:00]  UPS1 >>  on battery\r\n";
  const uint8_t record[8] = {3, 0, 0, 0, 1, 0, 0, 0};
  struct Case {
    const char* what;
    std::function<bool()> write;
  } cases[] = {
      {"AppendLine", [&] { return AppendLine(path, std::string(100, 'x')); }},
      {"LockedFile::Append",
       [&] {
         LockedFile file(path, LockedFile::Mode::ReadWrite, false);
         // The text is longer than the room left, so part of it can reach the file before the
         // failure and has to be taken back.
         return file.Append(std::string(100, 'x'));
       }},
      {"WriteFile", [&] { return WriteFile(path, std::string(100, 'y')); }},
      {"WriteAt", [&] { return WriteAt(path, before.size() + 4, record); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PutBytes(path, before);
    {
      FileSizeLimit full(before.size() + 10);
      EXPECT_FALSE(c.write());
      EXPECT_EQ(GetBytes(path), before);
    }
    EXPECT_TRUE(c.write());  // space is back
    EXPECT_GT(GetBytes(path).size(), before.size());
  }
}

TEST(FileReadTest, MissingFileReadsAsNothing) {
  TempFolder dir;
  EXPECT_EQ(ReadFile(dir / "missing.txt"), std::nullopt);
  EXPECT_EQ(ReadLines(dir / "missing.txt"), std::nullopt);
}

// Another program's lock, taken through an open file description of its own.
class HeldLock {
 public:
  // The file must exist, since nothing here creates it. flock locks belong to the open file
  // description, so this one conflicts with the helpers' own opens even within one process.
  HeldLock(const std::string& path, int operation) : fd_(open(path.c_str(), O_RDWR)) {
    EXPECT_EQ(flock(fd_, operation), 0);
  }
  ~HeldLock() { close(fd_); }

 private:
  int fd_;
};

TEST(FileLockTest, ExclusiveHolderMakesEveryUseFailAfterTheWait) {
  TempFolder dir;
  const std::string path = dir / "LastEvent.Txt";
  PutBytes(path, "before\r\n");
  const uint8_t byte[] = {'!'};
  {
    HeldLock lock(path, LOCK_EX);
    EXPECT_EQ(ReadFile(path), std::nullopt);
    EXPECT_FALSE(AppendLine(path, "lost"));
    // WriteFile must not truncate before it has the lock, or the content check below would find
    // the file emptied.
    EXPECT_FALSE(WriteFile(path, "lost"));
    EXPECT_FALSE(WriteAt(path, 0, byte));
    EXPECT_EQ(GetBytes(path), "before\r\n");
  }
  EXPECT_TRUE(AppendLine(path, "after"));
  EXPECT_EQ(ReadFile(path), "before\r\nafter\r\n");
}

TEST(FileLockTest, SharedHolderLetsReadersInAndKeepsWritersOut) {
  TempFolder dir;
  const std::string path = dir / "DisData.Dat";
  PutBytes(path, "table");
  HeldLock lock(path, LOCK_SH);
  // Reading gets through because shared locks go together, whereas a writer needs the file to
  // itself.
  EXPECT_EQ(ReadFile(path), "table");
  EXPECT_FALSE(WriteFile(path, "other"));
  EXPECT_EQ(GetBytes(path), "table");
}

TEST(DirectoryTest, MakeDirectoryCreatesOneLevelOnly) {
  TempFolder dir;
  EXPECT_TRUE(MakeDirectory(dir / "7001"));
  EXPECT_TRUE(MakeDirectory(dir / "7001"));  // already there
  EXPECT_TRUE(IsDirectory(dir / "7001"));
  // Fails because the parent "a" does not exist. Success means that a folder is there afterwards,
  // so an existing folder passes and an existing file of that name does not.
  EXPECT_FALSE(MakeDirectory(dir / "a/b"));
  PutBytes(dir / "file", "");
  EXPECT_FALSE(MakeDirectory(dir / "file"));
}

}  // namespace
}  // namespace korval::files
