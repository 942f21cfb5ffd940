// The display program's own texts. Each has a key in the language files (the
// "Dsp" keys) and an English wording built in, which stands in where the
// chosen file lacks the key, so that no button or column is ever blank.
#pragma once

#include <QString>
#include <string>

#include "common/formats/display_texts.h"
#include "common/formats/language.h"

namespace korval::display {

class DisplayTexts {
 public:
  DisplayTexts() = default;
  explicit DisplayTexts(LanguageFile file) : file_(std::move(file)) {}

  // The file chosen as the kernel chooses it: [Main] DefLang and Language of
  // the data root's "KORVALManager.ini", then programFolder + name + ".txt".
  static DisplayTexts Load(const std::string& programFolder, const std::string& dataRoot,
                           uint16_t systemLanguageId) {
    return DisplayTexts(
        LoadChosenLanguage(programFolder, dataRoot, systemLanguageId, kKernelLanguages));
  }

  // The text of key, or its built-in English wording when the file has none.
  QString Get(const char* key) const {
    const std::string text = file_.Get(key);
    return text.empty() ? QString::fromUtf8(DisplayEnglishText(key)) : QString::fromStdString(text);
  }
  const LanguageFile& file() const { return file_; }

 private:
  LanguageFile file_;
};

}  // namespace korval::display
