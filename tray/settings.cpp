#include "tray/settings.h"

#include "common/platform/files.h"
#include "common/formats/ini_file.h"
#include "common/formats/language.h"
#include "common/formats/settings_keys.h"
#include "tray/startup.h"

namespace korval::tray {

std::optional<LoadedSettings> LoadSettings(const std::string& dataRoot,
                                           const std::string& programFolder,
                                           uint16_t systemLanguageId) {
  IniFile ini;
  if (!ini.Load(files::Resolve(dataRoot, kManagerSettingsFileName))) {
    return std::nullopt;
  }
  LoadedSettings loaded;
  // Integers of the settings file are 32 bits wide.
  loaded.popup.PopMsg = static_cast<int32_t>(Get(ini, kPopMsgKey));
  loaded.popup.PopTime = static_cast<int32_t>(Get(ini, kPopTimeKey));
  loaded.language = ChosenLanguageName(ini, systemLanguageId, kTrayLanguages);
  // DefLang comes from a file that every member of the group may write: it
  // names a file of the program folder and nothing outside it.
  if (loaded.language.find('/') != std::string::npos) {
    return loaded;
  }
  const LanguageFile texts =
      LanguageFile::Load(files::Resolve(programFolder, loaded.language + ".txt"));
  if (texts.loaded()) {
    loaded.captions = Captions{texts.Get("Dis31"), texts.Get("Dis32"), texts.Get("Dis33")};
  }
  return loaded;
}

}  // namespace korval::tray
