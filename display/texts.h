// The display program's own texts. Each has a key in the language files (the
// "Dsp" keys) and an English wording built in, which stands in where the
// chosen file lacks the key, so that no button or column is ever blank.
#pragma once

#include <QString>
#include <string>
#include <vector>

#include "common/language.h"

namespace korval::display {

class DisplayTexts {
 public:
  DisplayTexts() = default;
  explicit DisplayTexts(LanguageFile file) : file_(std::move(file)) {}

  // The file chosen as the kernel chooses it: [Main] DefLang and Language of
  // the data root's "KORVALManager.ini", then programFolder + name + ".txt".
  static DisplayTexts Load(const std::string& programFolder, const std::string& dataRoot,
                           uint16_t systemLanguageId);

  // The text of key, or its built-in English wording when the file has none.
  QString Get(const char* key) const;
  const LanguageFile& file() const { return file_; }

 private:
  LanguageFile file_;
};

// Every key of the display program, in the order of lang/English.txt.
std::vector<const char*> DisplayKeys();

// The built-in English wording of a key (empty for a key that is not ours).
const char* EnglishText(const char* key);

}  // namespace korval::display
