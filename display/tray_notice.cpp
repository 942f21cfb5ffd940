#include "display/tray_notice.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include "display/command_post.h"

namespace korval::display {

std::optional<std::string> NotifySettingsChanged(const std::string& dataRoot) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  const QString name = QStringLiteral("org.korvaldesk.") + QLatin1String(kTrayWindowClass);
  if (bus.isConnected() && bus.interface() != nullptr &&
      bus.interface()->isServiceRegistered(name).value()) {
    QDBusMessage call = QDBusMessage::createMethodCall(name, QStringLiteral("/"),
                                                       QStringLiteral("org.korvaldesk.Window"),
                                                       QStringLiteral("SettingsChanged"));
    call.setAutoStartService(false);
    if (bus.send(call))
      return std::nullopt;
  }
  return PostService(dataRoot, 2);
}

}  // namespace korval::display
