// Loading the settings and captions, at start-up and on every settings-changed
// message: [Main] of "KORVALManager.ini" and the chosen language file's Dis31
// to Dis33.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/formats/settings_keys.h"

namespace korval::tray {

// PopMsg and PopTime.
struct PopupSettings {
  int32_t PopMsg = 0;  // 1 = a pop-up for each new event
  int32_t PopTime = static_cast<int32_t>(kPopTimeKey.fallback);
};

struct Captions {
  std::string exitText;  // Dis31: caption and text of the exit box
  std::string restore;   // Dis32
  std::string exit;      // Dis33
};

struct LoadedSettings {
  PopupSettings popup;
  std::string language;              // the language file's name without ".txt"
  std::optional<Captions> captions;  // none when the language file cannot be read
};

// nullopt when the settings file cannot be read: nothing changes then. A
// missing file reads as empty.
std::optional<LoadedSettings> LoadSettings(const std::string& dataRoot,
                                           const std::string& programFolder,
                                           uint16_t systemLanguageId);

}  // namespace korval::tray
