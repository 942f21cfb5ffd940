// Display names as NUT clients get them: printable ASCII by ICU's
// transliteration, "?" for what has no Latin form.
#include "bridge/ascii_text.h"

#include <gtest/gtest.h>

namespace korval::bridge {
namespace {

TEST(AsciiText, TheSuitesScriptsInLatinLettersAndNothingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"Server-room 2", "Server-room 2"},
      {"Серверная №2", "Servernaa No2"},
      {"机房一号 UPS", "ji fang yi hao UPS"},
      {"Kühlraum Süd", "Kuhlraum Sud"},
      {"UPS \xF0\x9F\x98\x80", "UPS ?"},  // an emoji has no Latin form
      {"Lab\xFFUPS", "Lab?UPS"},          // not UTF-8
      {"a\x1b[2Jb\tc", "a?[2Jb?c"},       // C0 controls
      {"csi\xC2\x9B"
       "1m",
       "csi?1m"},  // a C1 control
      {"", ""},
  };
  for (const auto& [text, ascii] : cases)
    EXPECT_EQ(AsciiText(text), ascii) << text;
}

}  // namespace
}  // namespace korval::bridge
