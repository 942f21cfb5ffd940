// The machine's own settings: what runs code as the service's user, holds a
// secret or switches a protection off does not belong in the data root, where
// every member of the data root's group may write. It lives in one root-owned
// INI file outside it ("/etc/KORVALdesk/KORVALdesk.conf"), which is refused
// whole when anyone but root could have changed it: the file or its folder
// owned by another user, or writable by group or others, or a symbolic link.
//
// Every program reads it with LoadSystemSettings; a missing file is not an
// error and gives every key its default.
#pragma once

#include <optional>
#include <string>

#include "common/formats/ini_file.h"

namespace korval {

inline constexpr const char* kSystemSettingsPath = "/etc/KORVALdesk/KORVALdesk.conf";

struct SystemSettings {
  // The file's values; empty when the file is missing or refused.
  IniFile ini;
  // True when the file was there and taken.
  bool loaded = false;
  // Why the file was refused, in words naming it; empty when taken or missing.
  std::string refusal;
};

// Loads path (default kSystemSettingsPath). trustedOwner is the user that may
// own the file and its folder besides root (tests pass their own uid; the
// programs leave it at root).
SystemSettings LoadSystemSettings(const std::string& path = kSystemSettingsPath,
                                  std::optional<unsigned> trustedOwner = std::nullopt);

// The same check for any file that the service's user runs or reads as
// configuration (a notify command, a key file): empty when it is safe, else
// the reason in words.
std::string CheckRootOwned(const std::string& path, std::optional<unsigned> trustedOwner = std::nullopt);

}  // namespace korval
