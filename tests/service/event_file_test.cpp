// The trim of "LastEvent.Txt" against appends that take the suite's lock.
#include "service/event_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/platform/files.h"
#include "tests/support/temp_folder.h"

namespace korval::service {
namespace {

using testing::GetBytes;
using testing::PutBytes;
using testing::TempFolder;

TEST(WatchEventFile, GivesTheLastLineAndDropsOneFirstLineAboveThree) {
  struct Case {
    const char* before;
    const char* last;
    const char* after;
  };
  const Case cases[] = {
      {"", "", ""},
      {"a\r\nb\r\nc\r\n", "c", "a\r\nb\r\nc\r\n"},
      {"a\r\nb\r\nc\r\nd\r\n", "d", "b\r\nc\r\nd\r\n"},
      {"a\nb\rc\r\nd", "d", "b\rc\r\nd"},  // the rest stays byte for byte
      {"\r\n\r\nx\r\n\r\n", "", "\r\nx\r\n\r\n"},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    PutBytes(folder / "LastEvent.Txt", c.before);
    EXPECT_EQ(WatchEventFile(folder / "LastEvent.Txt"), std::optional<std::string>(c.last));
    EXPECT_EQ(GetBytes(folder / "LastEvent.Txt"), c.after);
  }
  EXPECT_EQ(WatchEventFile(folder / "missing.Txt"), std::nullopt);
}

TEST(WatchEventFile, LockedOrUnreadableFileIsAnError) {
  TempFolder folder;
  PutBytes(folder / "LastEvent.Txt", "a\r\n");
  {
    files::LockedFile holder(folder / "LastEvent.Txt", files::LockedFile::Mode::Append, false);
    ASSERT_TRUE(holder.ok());
    EXPECT_THROW(WatchEventFile(folder / "LastEvent.Txt"), std::runtime_error);
  }
  std::filesystem::create_directory(folder / "Dir.Txt");
  EXPECT_THROW(WatchEventFile(folder / "Dir.Txt"), std::runtime_error);
}

// A kernel appending as fast as it can while the service trims: every line
// that was appended is either one of the first lines the trims removed or
// still in the file, in order. Without the lock held from the read to the
// write-back, appends that land in between are overwritten.
TEST(WatchEventFile, TrimLosesNoLineThatIsAppendedMeanwhile) {
  TempFolder folder;
  const std::string path = folder / "LastEvent.Txt";
  // The kernel goes on appending until the service has trimmed often enough
  // while it did, however fast or slow this machine runs either of them.
  constexpr int kTrimsWhileAppending = 50;
  constexpr int kMinimumLines = 1000;
  std::atomic<int> trims{0};
  std::atomic<bool> done{false};
  std::atomic<bool> appendFailed{false};
  int appended = 0;
  std::thread kernel([&] {
    while (appended < kMinimumLines || trims < kTrimsWhileAppending) {
      if (!files::AppendLine(path, "line " + std::to_string(appended))) {
        appendFailed = true;
        break;
      }
      ++appended;
    }
    done = true;
  });
  try {
    while (!done) {
      if (WatchEventFile(path))
        ++trims;
      // Leaves the lock free for a moment, as the service's one trim a second
      // does; back to back, a trim would win the lock nearly every time.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
  kernel.join();
  ASSERT_FALSE(appendFailed);

  const auto lines = files::ReadLines(path);
  ASSERT_TRUE(lines && !lines->empty());
  const int first = std::stoi(lines->front().substr(5));
  ASSERT_EQ(static_cast<int>(lines->size()), appended - first) << "lines were lost";
  for (size_t i = 0; i < lines->size(); ++i)
    ASSERT_EQ((*lines)[i], "line " + std::to_string(first + static_cast<int>(i)));
}

}  // namespace
}  // namespace korval::service
