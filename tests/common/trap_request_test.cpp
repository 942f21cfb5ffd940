/*
 * Checks the binary file of trap poll requests from its bytes up to its handling on disk. The
 * encoder and decoder are compared with hand-written bytes first, then the read and write
 * functions run in a temporary group folder. Decoding yields an optional list: no value means the
 * bytes are no such file, while an empty list is a valid file without entries.
 */
#include "common/formats/trap_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/platform/files.h"
#include "tests/support/temp_folder.h"

namespace korval {
namespace {

using korval::testing::GetBytes;
using korval::testing::PutBytes;
using korval::testing::TempFolder;

std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(TrapPollFileTest, EntriesSitAtTheOffsetsOfTheTable) {
  // The four address bytes keep their order and the counter follows with its low byte first:
  // 0x01020304 becomes 4, 3, 2, 1. Two entries of 8 bytes after the 4-byte mark make 20 bytes.
  const TrapPollEntry entries[] = {{{127, 0, 0, 5}, 0x01020304u}, {{10, 20, 30, 40}, 0xFFFFFFFFu}};
  const std::vector<uint8_t> bytes = EncodeTrapPollFile(entries);
  const std::vector<uint8_t> expected = {'K', 'T', 'P', '1',                  //
                                         127, 0,    0,    5,    4, 3, 2, 1,   //
                                         10,  20,   30,   40,   0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(bytes, expected);
  const auto decoded = DecodeTrapPollFile(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, std::vector<TrapPollEntry>(std::begin(entries), std::end(entries)));
  EXPECT_EQ(Text(EncodeTrapPollFile({})), "KTP1");
}

TEST(TrapPollFileTest, WritesNoMoreThanAGroupHasDevices) {
  // Of 70 entries the first 64 places are filled and the rest dropped without an error, which
  // gives 4 + 64 * 8 = 516 bytes.
  std::vector<TrapPollEntry> entries(70);
  EXPECT_EQ(EncodeTrapPollFile(entries).size(), 4 + 64 * kTrapPollEntrySize);
}

TEST(TrapPollFileTest, BytesThatAreNotSuchAFileHoldNoRequests) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The encoder stops at 64 entries, so the 65th is added as raw zero bytes. The length, 524, is
  // still a whole number of entries, and only the count can be the reason to refuse it.
  std::vector<uint8_t> tooMany = EncodeTrapPollFile(std::vector<TrapPollEntry>(64));
  tooMany.resize(tooMany.size() + kTrapPollEntrySize);
  const Case cases[] = {
      {"empty", {}},
      {"short mark", {'K', 'T', 'P'}},
      {"other mark", {'K', 'T', 'P', '2'}},
      {"half an entry", {'K', 'T', 'P', '1', 127, 0, 0, 1}},
      {"one byte over", {'K', 'T', 'P', '1', 127, 0, 0, 1, 1, 0, 0, 0, 0}},
      {"65 entries", tooMany},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(DecodeTrapPollFile(c.bytes));
  }
}

TEST(TrapPollFileTest, WrittenWholeAndReadBackFromTheGroupFolder) {
  TempFolder folder;
  // A missing file reads as no value, unlike the file with a bare mark at the end of this test.
  EXPECT_FALSE(ReadTrapPollFile(folder.path()));
  const TrapPollEntry first[] = {{{127, 0, 0, 9}, 1}};
  ASSERT_TRUE(WriteTrapPollFile(folder.path(), first));
  const TrapPollEntry second[] = {{{127, 0, 0, 9}, 2}, {{127, 0, 0, 10}, 1}};
  ASSERT_TRUE(WriteTrapPollFile(folder.path(), second));
  const auto read = ReadTrapPollFile(folder.path());
  ASSERT_TRUE(read);
  // The second write replaces the first list; appending would give three entries.
  EXPECT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].counter, 2u);
  // Nothing but the file is left behind: no temporary of either write.
  const auto entries = files::ListFolder(folder.path());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, kTrapPollFileName);
  // Another spelling of the name is the same file.
  PutBytes(folder / "trappoll.dat", "KTP1");
  std::filesystem::remove(folder / kTrapPollFileName);
  // With the usual spelling removed, only the lower-case file can answer. Its bare mark decodes to
  // an empty list, hence the two separate checks.
  const auto other = ReadTrapPollFile(folder.path());
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST(TrapPollFileTest, ALinkUnderTheNameIsReplacedNotFollowed) {
  TempFolder folder;
  TempFolder outside;
  files::AddDataRoot(folder.path());
  PutBytes(outside / "target", "keep");
  ASSERT_EQ(symlink((outside / "target").c_str(), (folder / kTrapPollFileName).c_str()), 0);
  const TrapPollEntry entries[] = {{{127, 0, 0, 1}, 7}};
  ASSERT_TRUE(WriteTrapPollFile(folder.path(), entries));
  // Writing through the link would have changed this file; instead the link's own place now holds
  // a regular file.
  EXPECT_EQ(GetBytes(outside / "target"), "keep");
  EXPECT_EQ(files::KindOf(folder / kTrapPollFileName), files::Kind::File);
}

}  // namespace
}  // namespace korval
