// The shipped language files: every key that a program reads, in the form the
// readers and the CSV logs need.
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/platform/files.h"
#include "common/formats/language.h"
#include "tests/support/temp_folder.h"

namespace korval {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Texts that end up in a CSV field or after the ">>" of a last-event line.
std::vector<std::string> LoggedKeys() {
  std::vector<std::string> keys;
  // Numbers left out here, such as 5 to 8, 17, 22 and 23, are not checked at all, as AllKeys adds
  // only Dis and Mai keys. A newly logged text needs its number in this function to get the
  // separator checks.
  for (const int n : {3, 4, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 24, 25, 26, 27}) {
    keys.push_back("Sta" + std::to_string(n));
  }
  for (int n = 28; n <= 39; ++n) {
    keys.push_back("Sta" + std::to_string(n));
  }
  for (int n = 121; n <= 125; ++n) {  // the service's events of a group
    keys.push_back("Sta" + std::to_string(n));
  }
  for (const int n : {0, 11, 12, 13, 14, 15, 16}) {
    keys.push_back("Dat" + std::to_string(n));
  }
  return keys;
}

// Starts from LoggedKeys, so a key added there is also checked for presence, for text and for
// outer blanks.
std::vector<std::string> AllKeys() {
  std::vector<std::string> keys = LoggedKeys();
  for (int n = 31; n <= 33; ++n) {
    keys.push_back("Dis" + std::to_string(n));
  }
  for (int n = 0; n <= 9; ++n) {
    keys.push_back("Mai" + std::to_string(n));
  }
  return keys;
}

// Decodes each sequence and checks the result: the lead byte gives the number of bytes to follow
// and the top bits, and each further byte adds six bits. E2 82 AC starts with 2, becomes 0x82,
// then 0x20AC, the euro sign. Empty text is valid.
bool ValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, point = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, point = c & 0x07;
    } else {
      // Bytes 80 to C1 and F5 to FF end here. 80 to BF can only continue a sequence, C0 and C1
      // could only start an overlong form, and F5 upwards is past U+10FFFF or no lead byte.
      return false;
    }
    // i + extra is the index of the last byte of the sequence, so this stops a read past the end:
    // E2 82 alone has size 2, and 0 + 2 >= 2 refuses it.
    if (i + extra >= text.size()) {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      point = (point << 6) | (next & 0x3F);
    }
    // The smallest code point that needs this many further bytes, indexed by extra. E0 80 80
    // decodes to 0, below 0x800, and is refused as overlong. Entry 0 is never used, as ASCII has
    // gone on to the next byte above.
    const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (point < least[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

class LanguageFilesTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LanguageFilesTest, HasEveryKeyInTheReadersForm) {
  // The folder and the name are joined without a separator, so KORVAL_LANG_DIR has to end in a
  // slash.
  const std::string path = std::string(KORVAL_LANG_DIR) + GetParam();
  const std::string bytes = korval::testing::GetBytes(path);
  ASSERT_FALSE(bytes.empty()) << path;

  EXPECT_TRUE(ValidUtf8(bytes));
  EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF") << "a BOM would become part of the first key";
  // Must stop the test here: with one byte, size() - 2 would wrap around and substr would throw.
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      ASSERT_TRUE(i + 1 < bytes.size() && bytes[i + 1] == '\n') << "bare CR at " << i;
    } else if (bytes[i] == '\n') {
      ASSERT_TRUE(i > 0 && bytes[i - 1] == '\r') << "bare LF at " << i;
    }
  }

  std::set<std::string> seen;
  for (const auto& line : files::SplitLines(bytes)) {
    std::string key = line.substr(0, line.find('='));
    // Keys are compared in lower case because lookups ignore case and the first of two equal keys
    // wins, so the text of a later "STA3" would never be shown.
    for (char& c : key) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_TRUE(seen.insert(key).second) << "duplicate key " << key;
  }

  const LanguageFile file = LanguageFile::Parse(bytes);
  for (const auto& key : AllKeys()) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(file.Has(key));
    const std::string text = file.Get(key);
    // An assertion and not an expectation, since front() and back() below need at least one
    // character. Parse trims nothing, so an outer blank would reach the reader.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.front(), ' ');
    EXPECT_NE(text.back(), ' ');
  }
  for (const auto& key : LoggedKeys()) {
    SCOPED_TRACE(key);
    const std::string text = file.Get(key);
    EXPECT_THAT(text, Not(HasSubstr(">>")));
    EXPECT_THAT(text, Not(HasSubstr(",")));
    EXPECT_THAT(text, Not(HasSubstr(";")));
  }
}

// Runs the test once for each name. A further language file is checked only after its name is
// added here.
INSTANTIATE_TEST_SUITE_P(Shipped, LanguageFilesTest,
                         ::testing::Values("English.txt", "Russian.txt", "Chinese.txt",
                                           "Chinese_s.txt"));

}  // namespace
}  // namespace korval
