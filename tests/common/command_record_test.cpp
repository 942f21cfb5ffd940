#include "common/formats/command_record.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace korval {
namespace {

using korval::testing::GetBytes;
using korval::testing::PutBytes;
using korval::testing::TempFolder;

// Building from an iterator range keeps zero bytes, at which a plain C string would end.
std::string Bytes(std::initializer_list<uint8_t> values) {
  return std::string(values.begin(), values.end());
}

TEST(CommandRecordTest, ReadTakesEightBytesAndMissingBytesAreZero) {
  struct Case {
    std::string bytes;
    CommandRecord record;
  } cases[] = {
      {"", {}},
      {Bytes({5, 2, 7}), {5, 2, 7, 0, 0, 0, 0, 0}},
      {Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    TempFolder dir;
    PutBytes(dir / "Cmdbuffer.Dat", c.bytes);
    EXPECT_EQ(ReadCommandRecord(dir / "Cmdbuffer.Dat"), c.record);
  }
  TempFolder dir;
  // A missing file gives no record at all, while the empty file above gives one of zeros.
  EXPECT_EQ(ReadCommandRecord(dir / "Cmdbuffer.Dat"), std::nullopt);
}

TEST(CommandRecordTest, WriteGoesToOffsetZeroOfAnExistingFileOnly) {
  TempFolder dir;
  const std::string path = dir / "Cmd.Dat";
  const CommandRecord record{5, 0, 0, 0, 0, 0, 0, 0};
  // Without Create::IfMissing a missing file is a failure, and the attempt must not leave one
  // behind.
  EXPECT_FALSE(WriteCommandRecord(path, record));
  EXPECT_FALSE(std::filesystem::exists(path));

  PutBytes(path, "0123456789");
  ASSERT_TRUE(WriteCommandRecord(path, record));
  EXPECT_EQ(GetBytes(path), Bytes({5, 0, 0, 0, 0, 0, 0, 0}) + "89");  // never truncated

  const std::string created = dir / "Cmdbuffer.Dat";
  ASSERT_TRUE(WriteCommandRecord(created, record, files::Create::IfMissing));
  EXPECT_EQ(GetBytes(created), Bytes({5, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(CommandRecordTest, ConsumeClearsOnlyTheCodeAndReturnsWhatWasRead) {
  TempFolder dir;
  const std::string path = dir / "Cmdbuffer.Dat";
  PutBytes(path, Bytes({5, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(ConsumeCommandRecord(path), (CommandRecord{5, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(GetBytes(path), Bytes({0, 2, 3, 4, 5, 6, 7, 8}));
  // the cleared record is no command any more
  EXPECT_EQ(ConsumeCommandRecord(path), (CommandRecord{0, 2, 3, 4, 5, 6, 7, 8}));

  PutBytes(path, Bytes({10, 1}));  // short: written back whole
  EXPECT_EQ(ConsumeCommandRecord(path), (CommandRecord{10, 1, 0, 0, 0, 0, 0, 0}));
  // Two bytes were read as eight, so the write-back grows the file to eight.
  EXPECT_EQ(GetBytes(path), Bytes({0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(CommandRecordTest, ConsumeWritesNothingBackForCodeZeroOrAMissingFile) {
  TempFolder dir;
  const std::string path = dir / "Cmdbuffer.Dat";
  PutBytes(path, Bytes({0, 1, 2}));
  EXPECT_EQ(ConsumeCommandRecord(path), (CommandRecord{0, 1, 2, 0, 0, 0, 0, 0}));
  // Still three bytes long: a write-back would have padded the file to eight.
  EXPECT_EQ(GetBytes(path), Bytes({0, 1, 2}));

  EXPECT_EQ(ConsumeCommandRecord(dir / "missing.Dat"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.Dat"));
}

}  // namespace
}  // namespace korval
