/*
 * Lets one program's window take named, argument-free messages from others over D-Bus. A program
 * adds its callbacks, then opens the bus side, which registers the object before it asks for the
 * name, so whoever finds the name also finds an object to call. An incoming call is checked,
 * acknowledged and only then queued for the event loop. The free functions are the sender's side:
 * they ask the bus who owns a name, or send a call without waiting.
 */
#include "common/gui/window_bus.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVirtualObject>
#include <QPointer>
#include <QTimer>

namespace korval::gui {

// The object at "/": answers the calls of the window's methods. It is a
// virtual object so that the methods are the callbacks a program adds, not
// slots of a class of its own.
class WindowBus::Object : public QDBusVirtualObject {
 public:
  explicit Object(WindowBus& owner) : owner_(owner) {}

  QString introspect(const QString& /*path*/) const override {
    QString xml = QStringLiteral("<interface name=\"%1\">").arg(QLatin1String(kWindowInterface));
    for (const QString& name : owner_.methods_.keys()) {
      xml += QStringLiteral("<method name=\"%1\"/>").arg(name);
    }
    return xml + QStringLiteral("</interface>");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.type() != QDBusMessage::MethodCallMessage) {
      return false;
    }
    const QString interface = message.interface();
    // D-Bus lets a caller leave the interface out; such a call is matched by its member name
    // alone.
    if (!interface.isEmpty() && interface != QLatin1String(kWindowInterface)) {
      return false;
    }
    const auto found = owner_.methods_.constFind(message.member());
    // A known name called with arguments gets the same error as an unknown one, since the
    // callbacks take none.
    if (found == owner_.methods_.constEnd() || !message.signature().isEmpty()) {
      // Answered at once, so that a caller who waits for the reply is not
      // kept waiting for its time-out.
      connection.send(message.createErrorReply(
          QDBusError::UnknownMethod,
          QStringLiteral("%1 takes no method %2(%3)")
              .arg(owner_.windowClass_, message.member(), message.signature())));
      return true;
    }
    // The reply goes out before the method runs, so it confirms that the message was taken, not
    // that the work was done.
    if (message.isReplyRequired()) {
      connection.send(message.createReply());
    }
    // The method runs from the event loop, after the bus's dispatch has
    // returned, like a posted window message.
    QPointer<WindowBus> owner(&owner_);
    Method method = found.value();
    // The owner is the timer's context, so a call still queued when the owner is destroyed is
    // dropped. The callback is captured by value and does not depend on the map entry staying in
    // place.
    QTimer::singleShot(0, &owner_, [owner, method] {
      if (owner) {
        method();
      }
    });
    return true;
  }

 private:
  WindowBus& owner_;
};

QString WindowBusName(const QString& windowClass) {
  return QLatin1String(kWindowBusPrefix) + windowClass;
}

WindowBus::WindowBus(const QString& windowClass, const QDBusConnection& connection, QObject* parent)
    : QObject(parent), windowClass_(windowClass), connection_(connection) {}

WindowBus::~WindowBus() {
  // Unregistering comes before the members are destroyed, so no call reaches an object whose owner
  // is already partly gone. Releasing the name also gives up a place in the queue for it.
  if (open_) {
    connection_.unregisterObject(QLatin1String(kWindowObjectPath));
    connection_.unregisterService(WindowBusName(windowClass_));
  }
}

void WindowBus::AddMethod(const QString& name, Method method) {
  // Adding a name a second time replaces the earlier callback.
  methods_.insert(name, std::move(method));
}

bool WindowBus::Open() {
  if (open_) {
    return true;
  }
  if (!connection_.isConnected() || connection_.interface() == nullptr) {
    return false;
  }
  object_ = std::make_unique<Object>(*this);
  if (!connection_.registerVirtualObject(QLatin1String(kWindowObjectPath), object_.get(),
                                         QDBusConnection::SingleNode)) {
    object_.reset();
    return false;
  }
  // When another process holds the name the reply is still valid and says the request was queued,
  // so true from Open does not mean ownership; OwnsName answers that.
  const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
      connection_.interface()->registerService(WindowBusName(windowClass_),
                                               QDBusConnectionInterface::QueueService,
                                               QDBusConnectionInterface::DontAllowReplacement);
  open_ = true;
  return reply.isValid();
}

bool WindowBus::OwnsName() const {
  if (!open_ || connection_.interface() == nullptr) {
    return false;
  }
  // The bus is asked afresh on each call, because a queued program can become owner at any time.
  // It names the owner by its unique connection name, which is what baseService() gives for this
  // one.
  const QDBusReply<QString> owner =
      connection_.interface()->serviceOwner(WindowBusName(windowClass_));
  return owner.isValid() && owner.value() == connection_.baseService();
}

bool IsWindowOwnedElsewhere(const QString& windowClass, const QDBusConnection& connection) {
  if (!connection.isConnected() || connection.interface() == nullptr) {
    return false;
  }
  // A name without an owner brings an error reply, so it counts as not owned elsewhere.
  const QDBusReply<QString> owner =
      connection.interface()->serviceOwner(WindowBusName(windowClass));
  return owner.isValid() && !owner.value().isEmpty() && owner.value() != connection.baseService();
}

bool IsWindowOwned(const QString& windowClass, const QDBusConnection& connection) {
  if (!connection.isConnected() || connection.interface() == nullptr) {
    return false;
  }
  const QDBusReply<bool> registered =
      connection.interface()->isServiceRegistered(WindowBusName(windowClass));
  return registered.isValid() && registered.value();
}

bool PostWindowMessage(const QString& windowClass, const QString& method,
                       const QDBusConnection& connection) {
  if (!connection.isConnected()) {
    return false;
  }
  QDBusMessage call =
      QDBusMessage::createMethodCall(WindowBusName(windowClass), QLatin1String(kWindowObjectPath),
                                     QLatin1String(kWindowInterface), method);
  // A window that is not there is not started for the call.
  call.setAutoStartService(false);
  // True means the message was handed over for sending; a window that is absent or refuses the
  // method goes unnoticed here.
  return connection.send(call);
}

}  // namespace korval::gui
