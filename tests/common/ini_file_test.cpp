/*
 * Checks IniFile through its public calls: text goes in by LoadText, Load, SetInt or SetString and
 * comes out by GetInt, GetString, HasKey, Text and Save. Several cases run a round trip, in which
 * a second object parses what the first one wrote, because a fault in the writer shows only when
 * the next load files a key under another section. Cases that need the disk work in a TempFolder
 * of their own.
 */
#include "common/formats/ini_file.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace korval {
namespace {

using korval::testing::GetBytes;
using korval::testing::PutBytes;
using korval::testing::TempFolder;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(IniFileTest, GetIntTakesWholeNumbersOnly) {
  IniFile ini;
  ASSERT_TRUE(
      ini.LoadText("[Main]\r\n"
                   "plain=12\r\n"
                   "blanks= -3 \r\n"
                   "plus=+7\r\n"
                   "word=abc\r\n"
                   "tail=12abc\r\n"
                   "empty=\r\n"
                   "big=65536\r\n"
                   "dollar=$1F\r\n"
                   "zerox=0x1f\r\n"
                   "negativehex=-$10\r\n"
                   "wide=$FFFFFFFF\r\n"
                   "huge=99999999999999999999\r\n"
                   "float=1.5\r\n"));
  // The loop passes -99 as the fallback, so an expected -99 means that the key is missing or its
  // text was refused as a whole: "12abc" gives -99, not 12. A "$" or "0x" starts a hexadecimal
  // number, so "$1F" is 16 + 15 = 31 and "-$10" is -16. "huge" does not fit into 64 bits and is
  // refused rather than clamped.
  struct Case {
    const char* key;
    int64_t expected;
  } cases[] = {
      {"plain", 12},        {"blanks", -3}, {"plus", 7},    {"word", -99},    {"tail", -99},
      {"empty", -99},       {"big", 65536}, {"dollar", 31}, {"zerox", 31},    {"negativehex", -16},
      {"wide", 0xFFFFFFFF}, {"huge", -99},  {"float", -99}, {"missing", -99}, {"PLAIN", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ini.GetInt("Main", c.key, -99), c.expected);
  }
  // callers keep their low bits: a 16-bit setting of 65536 is 0
  EXPECT_EQ(static_cast<uint16_t>(ini.GetInt("Main", "big", 0)), 0);
  // "$FFFFFFFF" comes back as 4294967295 in the int64_t; its low 32 bits are all ones, which is -1
  // in an int32_t.
  EXPECT_EQ(static_cast<int32_t>(ini.GetInt("Main", "wide", 0)), -1);
}

TEST(IniFileTest, SectionsAndKeysMatchWithoutRegardToCase) {
  IniFile ini;
  ASSERT_TRUE(ini.LoadText("[Main]\r\nDefLang=Russian\r\n"));
  EXPECT_EQ(ini.GetString("MAIN", "deflang"), "Russian");
  EXPECT_TRUE(ini.HasKey("main", "DEFLANG"));
  EXPECT_FALSE(ini.HasKey("Email", "DefLang"));
  EXPECT_EQ(ini.GetString("Main", "Missing", "fallback"), "fallback");
  // Setting a key in another spelling must replace the stored line. A second line for it would
  // leave "Russian" in the text, which the last check rules out.
  ini.SetString("main", "DEFLANG", "English");
  EXPECT_EQ(ini.GetString("Main", "DefLang"), "English");
  EXPECT_THAT(ini.Text(), Not(HasSubstr("Russian")));
}

TEST(IniFileTest, SaveKeepsOtherSectionsKeysAndCommentsWithCrLf) {
  TempFolder dir;
  const std::string path = dir / "KORVALManager.ini";
  PutBytes(path,
           "; shared settings\r\n"
           "\r\n"
           "[Main]\r\n"
           "; chosen by the display program\r\n"
           "DefLang=Russian\r\n"
           "PopMsg=1\r\n"
           "[Email]\r\n"
           "Server=mail.example\r\n"
           "; last words\r\n");
  IniFile ini;
  ASSERT_TRUE(ini.Load(path));
  // "EMAIL" must find the existing [Email]. Its "port" is a new key and "Server" below a stored
  // one, so a single save covers an added line and a replaced one.
  ini.SetInt("EMAIL", "port", 465);
  ini.SetString("Email", "Server", "smtp.example");
  ASSERT_TRUE(ini.Save(path));

  const std::string text = GetBytes(path);
  for (const char* kept :
       {"; shared settings\r\n", "; chosen by the display program\r\n", "DefLang=Russian\r\n",
        "PopMsg=1\r\n", "Server=smtp.example\r\n", "port=465\r\n", "; last words\r\n"}) {
    EXPECT_THAT(text, HasSubstr(kept));
  }
  EXPECT_THAT(text, Not(HasSubstr("mail.example")));
  // Looks at each LF for the CR before it. The test of i > 0 comes first, so that an LF at the
  // very start fails the check instead of reading before the text.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  IniFile again;
  ASSERT_TRUE(again.Load(path));
  EXPECT_EQ(again.GetInt("Email", "Port", 0), 465);
  EXPECT_EQ(again.GetString("Main", "DefLang"), "Russian");
  EXPECT_EQ(again.Text(), ini.Text());  // a second round adds nothing
}

TEST(IniFileTest, ValueWithALineEndCannotAddKeys) {
  IniFile ini;
  // Written as it stands, this value would make three lines, and the next load would see
  // Language=1 under [Main]. The value has to end at its first line end, which leaves "me".
  ini.SetString("Email", "User", "me\r\n[Main]\r\nLanguage=1");
  IniFile again;
  ASSERT_TRUE(again.LoadText(ini.Text()));
  EXPECT_EQ(again.GetString("Email", "User"), "me");
  EXPECT_FALSE(again.HasKey("Main", "Language"));
}

// Found by fuzzing: the keys below an unclosed section line were filed under a
// section name that ran over the next lines, and a save turned them into a
// [Kernel] Community of their own.
TEST(IniFileTest, UnclosedSectionLineNamesNoSectionAlsoAfterASave) {
  // In the second text a lone CR stands between the name and its "]". The CR ends the line, so
  // that bracket must not close the section, and Community stays with [Main] as in the first text.
  const char* texts[] = {
      "[Main]\r\nPopMsg=1\r\n[Kernel\r\nCommunity=guess\r\n",
      "[Main]\r\nPopMsg=1\r\n  [Kernel\r]x\nCommunity=guess\r\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    IniFile ini;
    ASSERT_TRUE(ini.LoadText(text));
    EXPECT_FALSE(ini.HasKey("Kernel", "Community"));
    EXPECT_EQ(ini.GetString("Main", "Community"), "guess");
    // Adds a section that the loaded text did not have, so the second load reads a changed text.
    // The new lines must not alter which section the older keys belong to.
    ini.SetInt("Setting", "BatteryDate", 46000);
    IniFile saved;
    ASSERT_TRUE(saved.LoadText(ini.Text()));
    EXPECT_FALSE(saved.HasKey("Kernel", "Community"));
    EXPECT_EQ(saved.GetString("Main", "Community"), "guess");
    EXPECT_EQ(saved.GetInt("Main", "PopMsg", 0), 1);
  }
}

// Found by fuzzing: EF BB BF opening a line after a blank first line is no
// signature, but a save wrote that line first; the next load took the bytes
// for the signature and read "[Record]=" as a header, moving Enable into it.
TEST(IniFileTest, SignatureBytesInsideTheFileStayPartOfTheirLine) {
  IniFile ini;
  ASSERT_TRUE(ini.LoadText("\r\n\xEF\xBB\xBF[Record]=\r\nEnable=1\r\n"));
  EXPECT_FALSE(ini.HasKey("Record", "Enable"));
  ini.SetInt("Setting", "BatteryDate", 46000);
  IniFile saved;
  ASSERT_TRUE(saved.LoadText(ini.Text()));
  EXPECT_FALSE(saved.HasKey("Record", "Enable"));
  EXPECT_EQ(saved.GetInt("Setting", "BatteryDate", 0), 46000);

  // At the very start of the text the same three bytes are a signature: they are skipped, and the
  // header behind them counts.
  ASSERT_TRUE(saved.LoadText("\xEF\xBB\xBF[Record]\r\nEnable=1\r\n"));
  EXPECT_EQ(saved.GetInt("Record", "Enable", 0), 1);
}

TEST(IniFileTest, MissingFileIsEmptyAndUnreadableFileFails) {
  TempFolder dir;
  IniFile ini;
  ini.SetInt("Main", "Language", 1);
  // A missing file loads as an empty one with success. The Language set before must be gone, or a
  // value from memory would pass for one from the file.
  EXPECT_TRUE(ini.Load(dir / "KORVALManager.ini"));
  EXPECT_FALSE(ini.HasKey("Main", "Language"));
  // A folder under the file's name exists but cannot be read as a file. Unlike withdrawn
  // permissions, this also fails for a test run as root.
  ASSERT_EQ(mkdir((dir / "folder.ini").c_str(), 0755), 0);
  EXPECT_FALSE(ini.Load(dir / "folder.ini"));
}

}  // namespace
}  // namespace korval
