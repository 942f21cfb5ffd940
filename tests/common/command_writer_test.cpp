// Outside writers of the two command files, against real files and, for the
// "never seen empty" promise, a real reader that deletes the file as the
// service does.
#include "common/formats/command_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace korval {
namespace {

using namespace std::chrono_literals;
using korval::testing::GetBytes;
using korval::testing::PutBytes;
using korval::testing::TempFolder;

std::string Bytes(std::initializer_list<uint8_t> values) {
  return std::string(values.begin(), values.end());
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PostServiceCommandTest, CreatesAMissingFileWithItsBytesAndNoLeftovers) {
  TempFolder root;
  std::string error;
  ASSERT_TRUE(PostServiceCommand(root.path(), 2, &error)) << error;
  EXPECT_EQ(GetBytes(root / "Cmdbuffer.Dat"), Bytes({2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Entries(root.path()), std::vector<std::string>{"Cmdbuffer.Dat"});
}

TEST(PostServiceCommandTest, WritesAtOffsetZeroOfAnExistingFileOfAnySpelling) {
  struct Case {
    std::string before;
    std::string after;
  } cases[] = {
      {"", Bytes({5, 0, 0, 0, 0, 0, 0, 0})},
      {Bytes({3, 9, 9, 9, 9, 9, 9, 9, 7}), Bytes({5, 0, 0, 0, 0, 0, 0, 0, 7})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.size());
    TempFolder root;
    PutBytes(root / "cmdbuffer.dat", c.before);
    std::string error;
    ASSERT_TRUE(PostServiceCommand(root.path(), 5, &error)) << error;
    EXPECT_EQ(GetBytes(root / "cmdbuffer.dat"), c.after);
    EXPECT_EQ(Entries(root.path()), std::vector<std::string>{"cmdbuffer.dat"});
  }
}

TEST(PostServiceCommandTest, AFolderThatCannotBeWrittenIsAClearError) {
  TempFolder root;
  std::string error;
  EXPECT_FALSE(PostServiceCommand(root / "missing/", 2, &error));
  EXPECT_NE(error.find("missing/"), std::string::npos) << error;
}

// The service reads the file and deletes it, and deletes an empty one without
// acting: a reader that looks at any moment must find the whole record.
TEST(PostServiceCommandTest, AReaderThatDeletesTheFileNeverSeesItEmpty) {
  TempFolder root;
  const std::string path = root / "Cmdbuffer.Dat";
  std::atomic<bool> done{false};
  std::atomic<int> seenEmpty{0};
  std::atomic<int> taken{0};
  std::thread service([&] {
    while (!done) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0)
        continue;
      struct stat st {};
      if (fstat(fd, &st) == 0) {
        if (st.st_size == 0)
          ++seenEmpty;
        else
          ++taken;
      }
      close(fd);
      unlink(path.c_str());
    }
  });
  // A deleter that spins far faster than the service's once a second may win
  // every retry of a post; that post then says so. Any other failure is one.
  std::vector<std::string> errors;
  for (int i = 0; i < 2000; ++i) {
    std::string error;
    if (!PostServiceCommand(root.path(), 2, &error))
      errors.push_back(error);
  }
  done = true;
  service.join();
  for (const std::string& error : errors)
    EXPECT_NE(error.find("kept vanishing"), std::string::npos) << error;
  EXPECT_EQ(seenEmpty, 0);
  EXPECT_GT(taken, 0);
}

// A group folder with its device list and a clock that the sleeper moves, as
// the kernel's next ticks would.
class PostKernelCommandTest : public ::testing::Test {
 protected:
  PostKernelCommandTest() {
    PutBytes(group_ / "IPList.txt", "10.0.0.1\r\n10.0.0.2\r\n10.0.0.3\r\n");
  }

  bool Post(const CommandRecord& record, const std::string& address = "") {
    error_.clear();
    return PostKernelCommand(
        group_.path(), record, address, kKernelCommandWait, clock_,
        [this](std::chrono::milliseconds wait) {
          ++sleeps_;
          clock_.Advance(wait);
          if (onSleep_)
            onSleep_(sleeps_);
        },
        &error_);
  }
  std::string Command() const { return GetBytes(group_ / "Cmdbuffer.Dat"); }

  TempFolder group_;
  ManualClock clock_;
  int sleeps_ = 0;
  std::function<void(int)> onSleep_;
  std::string error_;
};

TEST_F(PostKernelCommandTest, MissingFileIsCreatedAndARemoteCommandCarriesTheAddress) {
  ASSERT_TRUE(Post({9, 2, 1, 0, 0, 0, 0, 0}, "10.0.0.3")) << error_;
  EXPECT_EQ(Command(), Bytes({9, 2, 1, 10, 0, 0, 3, 0}));
  EXPECT_EQ(sleeps_, 0);
  EXPECT_EQ(Entries(group_.path()), (std::vector<std::string>{"Cmdbuffer.Dat", "IPList.txt"}));
}

TEST_F(PostKernelCommandTest, KernelCodesIgnoreTheAddressAndKeepTheirBytes) {
  PutBytes(group_ / "CMDBUFFER.DAT", Bytes({0, 2, 0, 10, 0, 0, 3, 0}));
  ASSERT_TRUE(Post({1, 0, 0, 0, 0, 0, 0, 0}, "not an address")) << error_;
  EXPECT_EQ(GetBytes(group_ / "CMDBUFFER.DAT"), Bytes({1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(PostKernelCommandTest, WaitsUntilTheKernelClearsTheCodeOfThePreviousCommand) {
  PutBytes(group_ / "Cmdbuffer.Dat", Bytes({5, 1, 0, 10, 0, 0, 2, 0}));
  onSleep_ = [this](int n) {
    if (n == 3)  // the kernel's tick: the code cleared, the rest left
      PutBytes(group_ / "Cmdbuffer.Dat", Bytes({0, 1, 0, 10, 0, 0, 2, 0}));
  };
  ASSERT_TRUE(Post({3, 0, 0, 0, 0, 0, 0, 0})) << error_;
  EXPECT_EQ(sleeps_, 3);
  EXPECT_EQ(Command(), Bytes({3, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(PostKernelCommandTest, AKernelThatNeverTakesTheCommandGivesAClearErrorInBoundedTime) {
  PutBytes(group_ / "Cmdbuffer.Dat", Bytes({12, 0, 1}));
  EXPECT_FALSE(Post({8, 0, 0, 0, 0, 0, 0, 0}, "10.0.0.1"));
  EXPECT_NE(error_.find("previous command (code 12)"), std::string::npos) << error_;
  EXPECT_NE(error_.find("running"), std::string::npos) << error_;
  EXPECT_EQ(sleeps_, 30);  // 3 s in steps of 100 ms, then one last look
  EXPECT_EQ(Command(), Bytes({12, 0, 1}));
}

// An edit of the lists while no kernel runs posts a reload each time; a
// pending reload that covers the new one needs no wait and loses nothing.
TEST_F(PostKernelCommandTest, APendingReloadCoversTheNextWithoutWaiting) {
  struct Case {
    uint8_t pending;
    uint8_t posted;
    uint8_t after;
  } cases[] = {{1, 1, 1}, {1, 3, 1}, {3, 3, 3}, {3, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pending) + " then " + std::to_string(c.posted));
    PutBytes(group_ / "Cmdbuffer.Dat", Bytes({c.pending, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(Post({c.posted, 0, 0, 0, 0, 0, 0, 0})) << error_;
    EXPECT_EQ(sleeps_, 0);
    EXPECT_EQ(Command(), Bytes({c.after, 0, 0, 0, 0, 0, 0, 0}));
  }
  // A reload never replaces a remote command that waits.
  PutBytes(group_ / "Cmdbuffer.Dat", Bytes({9, 1, 0, 10, 0, 0, 2, 0}));
  EXPECT_FALSE(Post({1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Command(), Bytes({9, 1, 0, 10, 0, 0, 2, 0}));
}

TEST_F(PostKernelCommandTest, RemoteCommandIsRefusedWhenItsLineNoLongerHoldsTheAddress) {
  struct Case {
    const char* name;
    CommandRecord record;
    const char* address;
  } cases[] = {
      {"another device on the line", {9, 1, 0, 0, 0, 0, 0, 0}, "10.0.0.3"},
      {"line beyond the list", {5, 3, 0, 0, 0, 0, 0, 0}, "10.0.0.1"},
      {"no address given", {5, 0, 0, 0, 0, 0, 0, 0}, ""},
      {"not an address", {13, 0, 0, 0, 0, 0, 0, 0}, "10.0.0.01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Post(c.record, c.address));
    EXPECT_FALSE(error_.empty());
    EXPECT_FALSE(std::filesystem::exists(group_ / "Cmdbuffer.Dat"));
  }
  std::filesystem::remove(group_ / "IPList.txt");
  EXPECT_FALSE(Post({5, 0, 0, 0, 0, 0, 0, 0}, "10.0.0.1"));
  EXPECT_NE(error_.find("IPList.txt"), std::string::npos) << error_;
}

TEST_F(PostKernelCommandTest, AListEditedDuringTheWaitRefusesTheCommand) {
  PutBytes(group_ / "Cmdbuffer.Dat", Bytes({1}));
  onSleep_ = [this](int n) {
    if (n == 1)
      PutBytes(group_ / "IPList.txt", "10.0.0.2\r\n10.0.0.3\r\n");  // line 0 removed
    if (n == 2)
      PutBytes(group_ / "Cmdbuffer.Dat", Bytes({0}));
  };
  EXPECT_FALSE(Post({10, 1, 2, 0, 0, 0, 0, 0}, "10.0.0.2"));
  EXPECT_NE(error_.find("no longer holds 10.0.0.2"), std::string::npos) << error_;
  EXPECT_EQ(Command(), Bytes({1}));
}

}  // namespace
}  // namespace korval
