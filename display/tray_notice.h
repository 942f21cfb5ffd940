// The settings-changed message to the tray manager, which reloads [Main] and
// has the service restart the kernels (so they read a new language). Without a
// running tray manager the display program posts service command 2 itself.
#pragma once

#include <optional>
#include <string>

namespace korval::display {

inline constexpr char kTrayWindowClass[] = "TnKORVALdeskforWindows";

std::optional<std::string> NotifySettingsChanged(const std::string& dataRoot);

}  // namespace korval::display
