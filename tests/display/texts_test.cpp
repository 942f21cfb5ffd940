// The display program's texts: chosen by the kernel's rule, every key in
// every shipped language file, and the built-in English where a key is missing.
#include <QRegularExpression>

#include "display/texts.h"
#include "tests/display/display_fixture.h"

namespace korval::display::testing {
namespace {

// Sorted with repeats kept, so a translation may reorder its place holders but not drop, add or
// repeat one: "%2 of %1" and "%1: %2" both give "%1", "%2".
QStringList PlaceHolders(const QString& text) {
  QStringList found;
  for (const auto& match : QRegularExpression("%[0-9]").globalMatch(text))
    found << match.captured();
  found.sort();
  return found;
}

TEST(ShippedLanguageFiles, EveryDisplayKeyWithTheSamePlaceHolders) {
  for (const char* name : {"English", "Russian", "Chinese", "Chinese_s"}) {
    SCOPED_TRACE(name);
    const LanguageFile file = LanguageFile::Load(std::string(KORVAL_BIN_DIR) + "/" + name + ".txt");
    // A file that fails to load ends the whole test here, so the languages after it go unchecked;
    // the key checks below carry on after a failure.
    ASSERT_TRUE(file.loaded());
    for (const char* key : DisplayKeys()) {
      SCOPED_TRACE(key);
      const QString text = QString::fromStdString(file.Get(key));
      EXPECT_FALSE(text.isEmpty());
      EXPECT_EQ(PlaceHolders(text), PlaceHolders(QString::fromUtf8(DisplayEnglishText(key))));
      // Compared as std::string because == on two char pointers would compare addresses.
      if (std::string(name) == "English") {
        EXPECT_EQ(text, QString::fromUtf8(DisplayEnglishText(key)));
      }
    }
  }
}

class DisplayTextsTest : public DisplayTest {};

TEST_F(DisplayTextsTest, ChosenAsTheKernelChoosesWithEnglishForAMissingKey) {
  PutBytes(context.programFolder + "English.txt", "Dsp1=Live view\r\n");
  PutBytes(context.programFolder + "Russian.txt", "Dsp1=Сейчас\r\n");
  PutBytes(context.programFolder + "Chinese_s.txt", "Dsp1=实时\r\n");
  // An empty ini leaves the choice to the system language, so 1049 gives the Russian text;
  // Language=1 or DefLang in the ini overrides it.
  struct Case {
    std::string ini;
    uint16_t system;
    const char* live;
  } cases[] = {
      {"", 1049, "Сейчас"},    {"[Main]\r\nLanguage=1\r\n", 1049, "Live view"},
      {"", 2052, "实时"},      {"[Main]\r\nDefLang=Russian\r\n", 1033, "Сейчас"},
      {"", 3076, "Live view"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini + std::to_string(c.system));
    // Written before each Load, even when empty, or Language=1 from the second row would still
    // decide the third.
    PutBytes(Root("KORVALManager.ini"), c.ini);
    const DisplayTexts texts =
        DisplayTexts::Load(context.programFolder, context.dataRoot, c.system);
    EXPECT_EQ(texts.Get("Dsp1"), QString::fromUtf8(c.live));
    // A key the file lacks: the built-in English, never an empty caption.
    EXPECT_EQ(texts.Get("Dsp2"), "Events");
  }
}

}  // namespace
}  // namespace korval::display::testing
