/*
 * Checks which language key each kernel text comes from and which language file gets loaded. The
 * mapping tests parse a text in memory where a key's text is its own name, then compare event
 * codes and log columns with the expected keys. The loading tests work on real files: the fixture
 * lays out a program folder with language files and a data folder, the test writes the settings
 * file there, and only then is KernelTexts::Load called. Event 3 read back tells which file was
 * taken.
 */
#include "kernel/texts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace korval::kernel {
namespace {

// Every key a language file could hold near the kernel's, each with its own
// name as the text: a wrong key shows up by name instead of as an empty text.
LanguageFile EveryKeyNamesItself() {
  std::string text;
  // Runs past the highest keys the tests expect, Sta39 and Dat16, so that a mapping a few numbers
  // too high still shows a name.
  for (int i = 0; i <= 45; ++i)
    text += "Sta" + std::to_string(i) + "=Sta" + std::to_string(i) + "\r\n";
  for (int i = 0; i <= 20; ++i)
    text += "Dat" + std::to_string(i) + "=Dat" + std::to_string(i) + "\r\n";
  return LanguageFile::Parse(text);
}

TEST(KernelTextsTest, EventCodesTakeTheirKeys) {
  const KernelTexts texts = KernelTexts::FromFile(EveryKeyNamesItself());
  // Codes and keys do not run in step, so the pairs are spelled out: code 3 takes Sta3 but code 5
  // takes Sta15. Codes 0, 18, 32 and 255 have no text and must give an empty one.
  const std::pair<int, const char*> expected[] = {
      {0, ""},       {1, "Sta20"},  {2, "Sta21"},  {3, "Sta3"},   {4, "Sta4"},   {5, "Sta15"},
      {6, "Sta16"},  {7, "Sta14"},  {8, "Sta24"},  {9, "Sta27"},  {10, "Sta9"},  {11, "Sta10"},
      {12, "Sta11"}, {13, "Sta12"}, {14, "Sta18"}, {15, "Sta19"}, {16, "Sta13"}, {17, "Sta25"},
      {18, ""},      {19, "Sta26"}, {20, "Sta28"}, {21, "Sta29"}, {22, "Sta30"}, {23, "Sta31"},
      {24, "Sta32"}, {25, "Sta33"}, {26, "Sta34"}, {27, "Sta35"}, {28, "Sta36"}, {29, "Sta37"},
      {30, "Sta38"}, {31, "Sta39"}, {32, ""},      {255, ""},
  };
  for (const auto& [code, key] : expected) {
    SCOPED_TRACE(code);
    EXPECT_EQ(texts.EventText(static_cast<uint8_t>(code)), key);
  }
}

TEST(KernelTextsTest, DataLogHeaderInColumnOrder) {
  const KernelTexts texts = KernelTexts::FromFile(EveryKeyNamesItself());
  // The last three columns run backwards, Dat16, Dat15, Dat14; sorting the keys would put headings
  // over the wrong values.
  EXPECT_EQ(texts.DataLogHeader(";"), "Dat0;Dat11;Dat12;Dat13;Dat16;Dat15;Dat14");
  // Without a language file the header is the separators alone.
  EXPECT_EQ(KernelTexts().DataLogHeader(","), ",,,,,,");
}

class KernelTextsLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs in parallel from sharing, or removing, each other's
    // folders.
    root_ = std::filesystem::temp_directory_path() /
            ("korval_texts_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "program");
    std::filesystem::create_directories(root_ / "data");
    // Each file holds its own name under Sta3, the key of event code 3, so EventText(3) identifies
    // the file that was loaded.
    for (const char* name : {"English", "Russian", "Chinese", "Chinese_s"}) {
      Write("program/" + std::string(name) + ".txt", "Sta3=" + std::string(name) + "\r\n");
    }
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void Write(const std::string& relative, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before Load
    // reads it. Binary mode leaves the \r\n as written.
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  KernelTexts Load(uint16_t systemLanguageId) {
    // Both folders are passed with a trailing slash.
    return KernelTexts::Load((root_ / "program").string() + "/", (root_ / "data").string() + "/",
                             systemLanguageId);
  }

  std::filesystem::path root_;
};

TEST_F(KernelTextsLoadTest, ChoosesTheFileByTheSettingsAndTheSystemLanguage) {
  struct Case {
    const char* settings;
    uint16_t systemLanguageId;
    const char* loaded;
  };
  // The system language counts only while the settings name none: 1049 is Russian, but Language=1
  // overrides it with English. DefLang gives the file name directly. 0x0C04 is Chinese for Hong
  // Kong and still gets English.
  const Case cases[] = {
      {"[Main]\r\n", 1049, "Russian"},
      {"[Main]\r\n", 2052, "Chinese_s"},  // the kernel knows mainland Chinese
      {"[Main]\r\n", 0x0C04, "English"},
      {"[Main]\r\nLanguage=1\r\n", 1049, "English"},
      {"[Main]\r\nDefLang=Chinese\r\n", 1033, "Chinese"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " " + std::to_string(c.systemLanguageId));
    Write("data/KORVALManager.ini", c.settings);
    EXPECT_EQ(Load(c.systemLanguageId).EventText(3), c.loaded);
  }
}

// The system language is English and English.txt exists, yet a named file that is missing does not
// fall back to it.
TEST_F(KernelTextsLoadTest, AMissingLanguageFileGivesEmptyTexts) {
  Write("data/KORVALManager.ini", "[Main]\r\nDefLang=Klingon\r\n");
  const KernelTexts texts = Load(1033);
  EXPECT_EQ(texts.EventText(3), "");
  EXPECT_EQ(texts.DataLogHeader(","), ",,,,,,");
}

}  // namespace
}  // namespace korval::kernel
