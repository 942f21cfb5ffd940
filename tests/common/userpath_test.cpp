/*
 * Checks how UserPath.dat is read and first created. Line one is the data root and the first byte
 * of line two the list separator. The read tests feed raw bytes with different line ends, and the
 * create tests compare the written bytes and then read them back. An existing file under any
 * spelling of the name blocks creation.
 */
#include "common/formats/userpath.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace korval {
namespace {

using korval::testing::GetBytes;
using korval::testing::PutBytes;
using korval::testing::TempFolder;

TEST(ReadUserPathTest, RootIsLineOneAndSeparatorDefaultsToComma) {
  // CR LF, LF alone and CR alone each end line one, and blanks around the root belong to it. The
  // text with a zero byte needs its length, 9, because a plain literal would stop at that byte.
  struct Case {
    std::string bytes;
    std::string root;
    std::string separator;
  } cases[] = {
      {"/var/lib/KORVALdesk/\r\n;", "/var/lib/KORVALdesk/", ";"},
      {"/data/\r\n,\r\n", "/data/", ","},
      {"/data/\n;", "/data/", ";"},
      {"/data/\r;", "/data/", ";"},
      {" /data with blanks/ \r\n;", " /data with blanks/ ", ";"},
      {"/data/", "/data/", ","},                        // one line
      {"/data/\r\n", "/data/", ","},                    // one line with its end
      {"/data/\r\n\r\n", "/data/", ","},                // empty line 2
      {std::string("/data/\r\n\0", 9), "/data/", ","},  // zero byte: no separator
      {"", "", ","},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    TempFolder dir;
    PutBytes(dir / "UserPath.dat", c.bytes);
    const auto read = ReadUserPath(dir.path());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->dataRoot, c.root);
    EXPECT_EQ(read->listSeparator, c.separator);
  }
}

TEST(ReadUserPathTest, FindsTheFileInAnyCaseAndNothingWhenMissing) {
  TempFolder dir;
  EXPECT_EQ(ReadUserPath(dir.path()), std::nullopt);
  PutBytes(dir / "USERPATH.DAT", "/r/\r\n;");
  const auto read = ReadUserPath(dir.path());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->dataRoot, "/r/");
}

TEST(CreateUserPathTest, WritesRootCrLfAndOneSeparatorByte) {
  // The zero separator is written as a real byte: 20 for the root, 2 for the line end and 1 for
  // the separator make 23.
  struct Case {
    char separator;
    std::string bytes;
  } cases[] = {
      {';', "/var/lib/KORVALdesk/\r\n;"},
      {',', "/var/lib/KORVALdesk/\r\n,"},
      {'\0', std::string("/var/lib/KORVALdesk/\r\n\0", 23)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.separator));
    TempFolder dir;
    ASSERT_TRUE(CreateUserPath(dir.path(), "/var/lib/KORVALdesk/", c.separator));
    EXPECT_EQ(GetBytes(dir / "UserPath.dat"), c.bytes);
    const auto read = ReadUserPath(dir.path());
    ASSERT_TRUE(read.has_value());
    // The separator is not compared here, since a zero byte written to the file reads back as a
    // comma.
    EXPECT_EQ(read->dataRoot, "/var/lib/KORVALdesk/");
  }
}

TEST(CreateUserPathTest, NeverRewritesAnExistingFileOfAnyCase) {
  TempFolder dir;
  ASSERT_TRUE(CreateUserPath(dir.path(), "/first/", ','));
  EXPECT_FALSE(CreateUserPath(dir.path(), "/second/", ';'));
  EXPECT_EQ(GetBytes(dir / "UserPath.dat"), "/first/\r\n,");

  // The same rule with a file whose name differs in case: creation fails and no second file
  // appears beside it, which would leave two candidates for the reader.
  TempFolder other;
  PutBytes(other / "userpath.DAT", "/kept/");
  EXPECT_FALSE(CreateUserPath(other.path(), "/second/", ';'));
  EXPECT_EQ(GetBytes(other / "userpath.DAT"), "/kept/");
  EXPECT_FALSE(std::filesystem::exists(other / "UserPath.dat"));
}

}  // namespace
}  // namespace korval
