/*
 * Checks the way from the settings to a translated text: ChooseLanguageName makes a file name from
 * DefLang, the Language switch and the system's language id, LoadChosenLanguage opens that file in
 * the program folder, and LanguageFile splits its lines into keys and texts. The first cases take
 * the steps alone; the fixture's cases run the whole way over two temporary folders, one for the
 * language files and one for the settings. Failure shows as loaded() being false and not as an
 * exception.
 */
#include "common/formats/language.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace korval {
namespace {

using korval::testing::PutBytes;
using korval::testing::TempFolder;

TEST(LanguageFileTest, ParseSplitsAtTheFirstEqualsAndTrimsNothing) {
  // Has and Get are both checked, because Get returns an empty text for a missing key as well as
  // for "k=". Only Has tells the two apart.
  struct Case {
    std::string text;
    const char* key;
    bool has;
    std::string value;
  } cases[] = {
      {"Sta3=On battery\r\n", "Sta3", true, "On battery"},
      {"sta3=small letters\r\n", "STA3", true, "small letters"},
      {"Mai1=a=b=c\r\n", "Mai1", true, "a=b=c"},
      {"Key =v\r\n", "Key", false, ""},
      {"Key =v\r\n", "Key ", true, "v"},
      {"k= v \r\n", "k", true, " v "},
      {"k=\r\n", "k", true, ""},
      {"k=first\r\nK=second\r\n", "k", true, "first"},
      {"no equals here\rk=cr only\rj=x", "k", true, "cr only"},
      {"a=1\nk=lf only\n", "k", true, "lf only"},
      {"k\r\nk2=x\r\n", "k", false, ""},
      {"\xEF\xBB\xBFk=bom\r\n", "k", false, ""},  // a BOM belongs to the first key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text) + " " + c.key);
    const LanguageFile file = LanguageFile::Parse(c.text);
    EXPECT_EQ(file.Has(c.key), c.has);
    EXPECT_EQ(file.Get(c.key), c.value);
  }
}

TEST(LanguageFileTest, LoadResolvesTheNameAndReportsAMissingFile) {
  TempFolder dir;
  // The stored name differs in case from the one asked for, in the stem and in the extension. On a
  // case-sensitive file system a plain open would not find it.
  PutBytes(dir / "russian.TXT", "Dis33=Выход\r\n");
  const LanguageFile file = LanguageFile::Load(dir / "Russian.txt");
  EXPECT_TRUE(file.loaded());
  EXPECT_EQ(file.Get("dis33"), "Выход");
  const LanguageFile missing = LanguageFile::Load(dir / "English.txt");
  EXPECT_FALSE(missing.loaded());
  EXPECT_EQ(missing.Get("Dis33"), "");
}

TEST(ChooseLanguageNameTest, DefLangThenSystemLanguageAndLanguageOneForcesEnglish) {
  // A force of 1 wins over everything, while 2 changes nothing. Next comes DefLang, taken as it is
  // even when no table knows it, as "Klingon" shows. Only an empty DefLang leads to the system id,
  // which is compared whole: 2073 shares its low ten bits, 0x19, with 1049 and still gives
  // English. The table decides too, as 2052 is Chinese_s for the kernel list but English for the
  // tray list.
  struct Case {
    const char* defLang;
    int64_t force;
    uint16_t systemId;
    std::span<const LanguageMapping> recognised;
    const char* expected;
  } cases[] = {
      {"", 0, 1049, kKernelLanguages, "Russian"},
      {"", 1, 1049, kKernelLanguages, "English"},
      {"Russian", 1, 1049, kKernelLanguages, "English"},
      {"Russian", 2, 1033, kKernelLanguages, "Russian"},
      {"Chinese_s", 0, 1033, kKernelLanguages, "Chinese_s"},
      {"Klingon", 0, 1049, kKernelLanguages, "Klingon"},
      {"", 0, 1028, kKernelLanguages, "Chinese"},
      {"", 0, 2052, kKernelLanguages, "Chinese_s"},
      {"", 0, 3076, kKernelLanguages, "English"},  // 0x0C04, Hong Kong
      {"", 0, 4100, kKernelLanguages, "English"},
      {"", 0, 2073, kKernelLanguages, "English"},  // another Russian variant
      {"", 0, 2052, kTrayLanguages, "English"},
      {"", 0, 1028, kTrayLanguages, "Chinese"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.defLang << "\" " << c.force << ' ' << c.systemId);
    EXPECT_EQ(ChooseLanguageName(c.defLang, c.force, c.systemId, c.recognised), c.expected);
  }
}

class LoadChosenLanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PutBytes(program / "English.txt", "Sta3=english\r\n");
    // Stored in lower case, so that each test that ends at "Russian" also needs the lookup that
    // ignores case.
    PutBytes(program / "russian.txt", "Sta3=russian\r\n");
    PutBytes(program / "Chinese_s.txt", "Sta3=chinese_s\r\n");
  }
  // Returns a marker for a file that was not loaded, so that this cannot be mistaken for a loaded
  // file with an empty text.
  std::string Sta3(uint16_t systemId) {
    const LanguageFile file =
        LoadChosenLanguage(program.path(), data.path(), systemId, kKernelLanguages);
    return file.loaded() ? file.Get("Sta3") : "(not loaded)";
  }

  TempFolder program;
  TempFolder data;
};

TEST_F(LoadChosenLanguageTest, MissingSettingsFileChoosesBySystemLanguage) {
  EXPECT_EQ(Sta3(1049), "russian");
  EXPECT_EQ(Sta3(1033), "english");
}

TEST_F(LoadChosenLanguageTest, SettingsChooseTheFileOfTheProgramFolder) {
  // The system id stays 1049 in both halves, so "russian" would mean that the settings were
  // ignored. First DefLang beats the id, then Language=1 beats DefLang.
  PutBytes(data / "korvalmanager.INI", "[main]\r\ndeflang=Chinese_s\r\n");
  EXPECT_EQ(Sta3(1049), "chinese_s");
  PutBytes(data / "korvalmanager.INI", "[Main]\r\nDefLang=Chinese_s\r\nLanguage=1\r\n");
  EXPECT_EQ(Sta3(1049), "english");
}

TEST_F(LoadChosenLanguageTest, UnreadableSettingsOrMissingFileLeaveEveryTextEmpty) {
  // The program folder has no Chinese.txt. English.txt is there and fits id 1033, but must not
  // step in for the file that was named.
  PutBytes(data / "KORVALManager.ini", "[Main]\r\nDefLang=Chinese\r\n");
  EXPECT_EQ(Sta3(1033), "(not loaded)");
  // The file has to go first, as mkdir fails on a name in use. Settings that exist but cannot be
  // read are not treated like missing ones: russian.txt would fit 1049, yet nothing is loaded.
  std::filesystem::remove(data / "KORVALManager.ini");
  ASSERT_EQ(mkdir((data / "KORVALManager.ini").c_str(), 0755), 0);
  EXPECT_EQ(Sta3(1049), "(not loaded)");
}

TEST_F(LoadChosenLanguageTest, DefLangNamesNoFileOutsideTheProgramFolder) {
  PutBytes(data / "Evil.txt", "Sta3=outside\r\n");
  // Builds "../" and the name of the data folder. With a path that ends in a slash, parent_path
  // drops just that slash, so "/tmp/abc/" gives "../abc". The two temporary folders need a common
  // parent for this to lead to Evil.txt.
  const std::string up =
      "../" + std::filesystem::path(data.path()).parent_path().filename().string();
  PutBytes(data / "KORVALManager.ini", "[Main]\r\nDefLang=" + up + "/Evil\r\n");
  EXPECT_EQ(Sta3(1033), "(not loaded)");
}

}  // namespace
}  // namespace korval
