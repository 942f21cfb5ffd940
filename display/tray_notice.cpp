/*
 * Asks the tray manager's window first and posts the restart command to the service when no such
 * window exists or the message cannot be posted.
 */
#include "display/tray_notice.h"

#include "common/formats/command_record.h"
#include "common/gui/window_bus.h"
#include "display/command_post.h"

namespace korval::display {

std::optional<std::string> NotifySettingsChanged(const std::string& dataRoot) {
  const QString tray = QString::fromLatin1(kTrayWindowClass);
  if (gui::IsWindowOwned(tray) && gui::PostWindowMessage(tray, QStringLiteral("SettingsChanged")))
    return std::nullopt;
  return PostService(dataRoot, kRestartKernels);
}

}  // namespace korval::display
