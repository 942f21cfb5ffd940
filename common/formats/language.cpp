// Language files and the one language choice of the suite.
#include "common/formats/language.h"

#include <algorithm>

#include "common/formats/data_root.h"
#include "common/platform/files.h"
#include "common/formats/ini_file.h"
#include "common/formats/settings_keys.h"

namespace korval {
namespace {

// Changes A to Z alone and leaves other bytes as they are, so UTF-8 keys survive and the result
// does not depend on the locale.
std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

}  // namespace

LanguageFile LanguageFile::Parse(std::string_view text) {
  LanguageFile file;
  for (const auto& line : files::SplitLines(text)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    // emplace leaves an existing entry alone, which is what makes the first occurrence of a key
    // win. "OK=Yes=No" is stored under "ok" with the text "Yes=No".
    file.entries_.emplace(LowerAscii(std::string_view(line).substr(0, equals)),
                          line.substr(equals + 1));
  }
  // Set even when no line held an entry, so loaded() tells a text that was read from a file that
  // could not be.
  file.loaded_ = true;
  return file;
}

LanguageFile LanguageFile::Load(const std::string& path) {
  // Resolve takes folder and name apart. The folder keeps its slash: "lang/English.txt" gives
  // "lang/" and "English.txt".
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto text = files::ReadFile(files::Resolve(folder, name));
  if (!text) {
    return LanguageFile{};
  }
  return Parse(*text);
}

std::string LanguageFile::Get(std::string_view key) const {
  const auto it = entries_.find(LowerAscii(key));
  return it == entries_.end() ? std::string() : it->second;
}

bool LanguageFile::Has(std::string_view key) const {
  return entries_.find(LowerAscii(key)) != entries_.end();
}

std::string ChooseLanguageName(const std::string& defLang, int64_t force, uint16_t systemLanguageId,
                               std::span<const LanguageMapping> recognised) {
  // Tested before defLang, so a force of 1 overrides a named language; other values have no
  // effect.
  if (force == 1) {
    return "English";
  }
  if (!defLang.empty()) {
    return defLang;
  }
  // The caller's table decides: 2052 gives "Chinese_s" with kKernelLanguages but falls through to
  // "English" with kTrayLanguages.
  for (const auto& mapping : recognised) {
    if (mapping.languageId == systemLanguageId) {
      return mapping.name;
    }
  }
  return "English";
}

std::string ChosenLanguageName(const IniFile& settings, uint16_t systemLanguageId,
                               std::span<const LanguageMapping> recognised) {
  return ChooseLanguageName(Get(settings, kDefLangKey), Get(settings, kLanguageKey),
                            systemLanguageId, recognised);
}

LanguageFile LoadChosenLanguage(const std::string& programFolder, const std::string& dataRoot,
                                uint16_t systemLanguageId,
                                std::span<const LanguageMapping> recognised) {
  IniFile settings;
  // IniFile::Load gives true for a missing file, so the choice then goes on without stored
  // settings; an unreadable one ends here.
  if (!settings.Load(files::Resolve(dataRoot, kManagerSettingsFileName))) {
    return LanguageFile{};
  }
  const std::string name = ChosenLanguageName(settings, systemLanguageId, recognised);
  // DefLang comes from a file that every member of the group may write: it
  // names a file of the program folder and nothing outside it.
  if (name.find('/') != std::string::npos) {
    return LanguageFile{};
  }
  return LanguageFile::Load(files::Resolve(programFolder, name + ".txt"));
}

}  // namespace korval
