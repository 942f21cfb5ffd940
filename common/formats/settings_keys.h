// The settings keys that more than one program reads or writes, each with the
// value it has when the file does not hold it: "KORVALManager.ini" of the data
// root and "KORVAL.ini" of a device folder. A key that one program alone uses
// stays with that program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/formats/ini_file.h"

namespace korval {

struct IntKey {
  const char* section;
  const char* key;
  int64_t fallback;
};

struct TextKey {
  const char* section;
  const char* key;
  const char* fallback;
};

// "KORVALManager.ini": the language (kernel, tray manager, mail dialog,
// display program), the pop-ups (tray manager) and the mail switch (service,
// mail notifier); korvalctl and the display program edit them.
inline constexpr TextKey kDefLangKey{"Main", "DefLang", ""};
inline constexpr IntKey kLanguageKey{"Main", "Language", 0};
inline constexpr IntKey kPopMsgKey{"Main", "PopMsg", 0};
inline constexpr IntKey kPopTimeKey{"Main", "PopTime", 10};
inline constexpr IntKey kMailEnableKey{"Email", "Enable", 0};

// "KORVAL.ini" of a device (the kernel; korvalctl and the display program
// edit them).
inline constexpr IntKey kLogEnableKey{"Record", "Enable", 0};
inline constexpr IntKey kLogIntervalKey{"Record", "Interval", 60};
inline constexpr IntKey kBatteryDateKey{"Setting", "BatteryDate", 0};
// What NUT clients are told of the device (ups.mfr, ups.model); empty: nothing.
inline constexpr TextKey kMakerKey{"Setting", "Maker", ""};
inline constexpr TextKey kModelKey{"Setting", "Model", ""};

// A maker or model is one line of the settings file and of NUT replies: at
// most this many bytes and no control character (C0, DEL, C1 as UTF-8).
inline constexpr size_t kMaxSettingTextBytes = 64;
bool IsSettingText(std::string_view text);

inline int64_t Get(const IniFile& ini, const IntKey& key) {
  return ini.GetInt(key.section, key.key, key.fallback);
}

inline std::string Get(const IniFile& ini, const TextKey& key) {
  return ini.GetString(key.section, key.key, key.fallback);
}

inline void Set(IniFile& ini, const IntKey& key, int64_t value) {
  ini.SetInt(key.section, key.key, value);
}

inline void Set(IniFile& ini, const TextKey& key, const std::string& value) {
  ini.SetString(key.section, key.key, value);
}

}  // namespace korval
