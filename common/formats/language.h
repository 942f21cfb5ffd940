// Language files (key=value lines in the program folder) and the one rule by
// which every program chooses the language.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "common/formats/ini_file.h"

namespace korval {

// key=value entries: the first "=" splits, nothing is trimmed, the first
// occurrence of a key wins, keys match without regard to case, lines without
// "=" are ignored. A missing key reads as empty.
class LanguageFile {
 public:
  static LanguageFile Parse(std::string_view text);
  // Reads path (resolved without regard to case); loaded() is false when it
  // could not be read, and every text is then empty.
  static LanguageFile Load(const std::string& path);

  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  bool loaded() const { return loaded_; }
  size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, std::string> entries_;  // key in lower case
  bool loaded_ = false;
};

// A system language identifier that a program recognises, and its file name.
struct LanguageMapping {
  uint16_t languageId;
  const char* name;
};

// The kernel and the mail dialog know these three identifiers.
inline constexpr LanguageMapping kKernelLanguages[] = {
    {1028, "Chinese"}, {1049, "Russian"}, {2052, "Chinese_s"}};
// The tray manager knows only two.
inline constexpr LanguageMapping kTrayLanguages[] = {{1028, "Chinese"}, {1049, "Russian"}};

// The language name: defLang when not empty, else "English" or the name that
// recognised gives for the system language; force 1 makes it "English".
std::string ChooseLanguageName(const std::string& defLang, int64_t force, uint16_t systemLanguageId,
                               std::span<const LanguageMapping> recognised);

// ChooseLanguageName by [Main] DefLang and Language of the settings file.
std::string ChosenLanguageName(const IniFile& settings, uint16_t systemLanguageId,
                               std::span<const LanguageMapping> recognised);

// The whole choice as the programs make it: [Main] DefLang and Language of
// dataRoot + "KORVALManager.ini", then programFolder + name + ".txt". When the
// settings file cannot be read the result is not loaded (every text empty).
LanguageFile LoadChosenLanguage(const std::string& programFolder, const std::string& dataRoot,
                                uint16_t systemLanguageId,
                                std::span<const LanguageMapping> recognised);

}  // namespace korval
