/*
 * Checks how locale names and locale variables turn into a Windows language id and a list
 * separator, where the program folder lies and how an error line looks on stderr. The tests that
 * change locale variables share a fixture that notes each old value and restores it at teardown,
 * so they leave the environment as they found it. The check with a real German locale runs in a
 * forked child, which hands its result back through its exit status.
 */
#include "common/platform/platform.h"

#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/platform/report.h"
#include "tests/support/temp_folder.h"

namespace korval::platform {
namespace {

using korval::testing::TempFolder;

// The codeset after the dot and the modifier after the at sign have no effect: "de_DE.UTF-8@euro"
// gives 1031 like "de_DE@euro". Names must match whole, so "rus" and "zh_TWX" fall back to 1033.
// "ru" is enough without a country, but "zh" is not, as its id depends on the country.
TEST(LanguageIdTest, LocaleNamesMapToWindowsIdentifiers) {
  struct Case {
    const char* locale;
    uint16_t id;
  } cases[] = {
      {"zh_TW.UTF-8", 1028},
      {"ru_RU.UTF-8", 1049},
      {"ru_UA", 1049},
      {"ru", 1049},
      {"zh_CN.GB18030", 2052},
      {"zh_HK.UTF-8", 3076},
      {"zh_SG", 4100},
      {"en_US.UTF-8", 1033},
      {"en_GB.UTF-8", 2057},
      {"de_DE@euro", 1031},
      {"de_DE.UTF-8@euro", 1031},
      {"fr_FR", 1036},
      {"es_ES.UTF-8", 3082},
      {"it_IT", 1040},
      {"ja_JP.eucJP", 1041},
      {"ko_KR", 1042},
      {"pl_PL", 1045},
      {"pt_BR", 1046},
      {"uk_UA", 1058},
      {"C", 1033},
      {"POSIX", 1033},
      {"C.UTF-8", 1033},
      {"", 1033},
      {"xx_YY", 1033},
      {"rus", 1033},
      {"zh", 1033},
      {"zh_TWX", 1033},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(LanguageIdFromLocaleName(c.locale), c.id);
  }
}

// Sets locale variables for one test and puts the old ones back.
class EnvironmentTest : public ::testing::Test {
 protected:
  // A null value unsets the variable. The old value is saved on the first call for a name only; a
  // later call would otherwise save the test's own value as the original.
  void Set(const char* name, const char* value) {
    if (saved_.find(name) == saved_.end()) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // An empty optional means the variable did not exist, which is not the same as existing with
      // an empty value.
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(EnvironmentTest, SystemLanguageTakesTheFirstVariableThatIsSetAndNotEmpty) {
  struct Case {
    const char* all;
    const char* messages;
    const char* lang;
    uint16_t id;
  } cases[] = {
      {"ru_RU.UTF-8", "zh_TW.UTF-8", "zh_CN.UTF-8", 1049},
      {"", "zh_TW.UTF-8", "zh_CN.UTF-8", 1028},
      {nullptr, nullptr, "zh_CN.UTF-8", 2052},
      {"", "", "", 1033},
      {nullptr, nullptr, nullptr, 1033},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.all ? c.all : "-") << ' ' << (c.messages ? c.messages : "-") << ' '
                 << (c.lang ? c.lang : "-"));
    Set("LC_ALL", c.all);
    Set("LC_MESSAGES", c.messages);
    Set("LANG", c.lang);
    EXPECT_EQ(SystemLanguageId(), c.id);
  }
}

TEST_F(EnvironmentTest, ListSeparatorIsSemicolonWhereTheDecimalSeparatorIsComma) {
  Set("LC_ALL", "C");
  EXPECT_EQ(ListSeparatorFromLocale(), ',');
  Set("LC_ALL", "xx_NOWHERE.UTF-8");  // not installed
  EXPECT_EQ(ListSeparatorFromLocale(), ',');

  // A German locale compiled into a folder of the test's own.
  TempFolder locales;
  const std::string command =
      "localedef -i de_DE -f UTF-8 " + locales.path() + "de_DE.UTF-8 >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    GTEST_SKIP() << "localedef cannot build de_DE here";
  }
  // glibc keeps the LOCPATH of a loaded locale for good, which LeakSanitizer
  // counts as a leak; the child ends with _exit, before that check.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("LOCPATH", locales.path().c_str(), 1);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    // Copied into a string, because a later setlocale call may overwrite the buffer it returned.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    const char separator = ListSeparatorFromLocale();
    const bool untouched = before == std::setlocale(LC_NUMERIC, nullptr);
    // The exit status carries the answer: ';' is 59 and fits the eight bits a status has, and 1
    // cannot be mistaken for either separator.
    _exit(untouched ? separator : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), ';') << "1 means the process locale was changed";
}

TEST(ProgramFolderTest, IsTheFolderOfTheRunningExecutable) {
  // Both sides are made canonical so that links in either path do not matter; the closing slash is
  // checked on its own below.
  EXPECT_EQ(std::filesystem::canonical(ProgramFolder()),
            std::filesystem::canonical(KORVAL_BIN_DIR));
  EXPECT_EQ(ProgramFolder().back(), '/');
  EXPECT_EQ(SharedDataFolder(), "/var/lib/KORVALdesk/");
}

TEST(ReportTest, ErrorGoesToStderrWithTheIdent) {
  OpenReport("common_tests");
  ::testing::internal::CaptureStderr();
  ReportError("group directory 7001 cannot be created");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "common_tests: group directory 7001 cannot be created\n");
}

}  // namespace
}  // namespace korval::platform
