// Facts of the machine that the Windows design read from the system: the
// program folder, the shared data folder, the list separator and the system
// language. No program asks the OS for these directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korval::platform {

// Folder of the running executable, ending with "/".
std::string ProgramFolder();
// Default data root: "/var/lib/KORVALdesk/".
std::string SharedDataFolder();
// ";" when the locale's decimal separator is ",", else ",".
char ListSeparatorFromLocale();
// From LC_ALL, then LC_MESSAGES, then LANG (the first that is set and not empty).
uint16_t SystemLanguageId();
// zh_TW 1028, ru_* 1049, zh_CN 2052, zh_HK 3076, en_US 1033, ... else 1033.
uint16_t LanguageIdFromLocaleName(std::string_view localeName);

}  // namespace korval::platform
