// Window classes on the session bus. On the platform the suite came from, a
// program found another one's window by its class name and posted messages to
// it. Here a program that owns window class C owns the bus name
// "org.korvaldesk." + C, with an object at "/" of interface
// "org.korvaldesk.Window" whose methods (no arguments, no reply wanted) are the
// messages the window takes:
//   "TnKORVALdeskforWindows" (the tray manager): SettingsChanged
//   "TnDisplayform", "TnZEDEdadezeZuvudav" (the display program): Raise, Close
#pragma once

#include <QDBusConnection>
#include <QMap>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace korval::gui {

inline constexpr char kWindowBusPrefix[] = "org.korvaldesk.";
inline constexpr char kWindowInterface[] = "org.korvaldesk.Window";
inline constexpr char kWindowObjectPath[] = "/";

// "org.korvaldesk." + windowClass.
QString WindowBusName(const QString& windowClass);

// The bus side of one window class owned by this program.
class WindowBus : public QObject {
  Q_OBJECT

 public:
  using Method = std::function<void()>;

  explicit WindowBus(const QString& windowClass,
                     const QDBusConnection& connection = QDBusConnection::sessionBus(),
                     QObject* parent = nullptr);
  ~WindowBus() override;

  // A message the window takes: a call of `name` runs `method` on this
  // object's thread. Add every method before Open.
  void AddMethod(const QString& name, Method method);

  // Exposes the object and asks for the name. When another process holds the
  // name this program waits in the bus's queue behind it and takes the name
  // over when that one ends. False when there is no session bus.
  bool Open();
  // True while this program is the name's owner.
  bool OwnsName() const;
  const QString& windowClass() const { return windowClass_; }

 private:
  class Object;
  QString windowClass_;
  QDBusConnection connection_;
  QMap<QString, Method> methods_;
  std::unique_ptr<Object> object_;
  bool open_ = false;
};

// True when a process other than this one (another connection than
// `connection`) owns the name of windowClass.
bool IsWindowOwnedElsewhere(const QString& windowClass,
                            const QDBusConnection& connection = QDBusConnection::sessionBus());
// True when anybody owns the name of windowClass.
bool IsWindowOwned(const QString& windowClass,
                   const QDBusConnection& connection = QDBusConnection::sessionBus());

// Calls `method` on windowClass's object without waiting for it to run or
// answer; false when the call could not be sent (no bus).
bool PostWindowMessage(const QString& windowClass, const QString& method,
                       const QDBusConnection& connection = QDBusConnection::sessionBus());

}  // namespace korval::gui
