// Window classes on the session bus: a name owned by one connection, found and
// called from another one (as from another process), and from gdbus, the way
// a person sends the message by hand.
#include "common/gui/window_bus.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDeadlineTimer>
#include <QProcess>
#include <functional>
#include <memory>

namespace {

using korval::gui::IsWindowOwned;
using korval::gui::IsWindowOwnedElsewhere;
using korval::gui::PostWindowMessage;
using korval::gui::WindowBus;

// Runs the event loop until done() holds or 5 s have passed.
bool SpinUntil(const std::function<bool()>& done) {
  QDeadlineTimer deadline(5000);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

// The call is answered from this thread's event loop, so it is waited for
// while the loop runs.
bool AnsweredWithError(const QDBusConnection& connection, const QDBusMessage& call) {
  QDBusPendingCall pending = connection.asyncCall(call, 5000);
  SpinUntil([&] { return pending.isFinished(); });
  return pending.isFinished() && pending.isError();
}

class WindowBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QDBusConnection::sessionBus().isConnected()) {
      GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    }
    // Each test its own class, so that names left behind by one test never
    // meet the next.
    windowClass_ = QStringLiteral("TnBusTest%1").arg(++counter_);
    other_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
        QDBusConnection::SessionBus, QStringLiteral("other%1").arg(counter_)));
    ASSERT_TRUE(other_->isConnected());
  }
  void TearDown() override {
    if (other_) {
      QDBusConnection::disconnectFromBus(other_->name());
    }
  }

  static inline int counter_ = 0;
  QString windowClass_;
  std::unique_ptr<QDBusConnection> other_;  // stands for another process
};

TEST_F(WindowBusTest, OwnerIsFoundAndItsMethodsRunWhenCalledFromElsewhere) {
  EXPECT_FALSE(IsWindowOwned(windowClass_));
  int settingsChanged = 0;
  WindowBus bus(windowClass_);
  bus.AddMethod(QStringLiteral("SettingsChanged"), [&] { ++settingsChanged; });
  ASSERT_TRUE(bus.Open());
  EXPECT_TRUE(bus.OwnsName());

  EXPECT_TRUE(IsWindowOwned(windowClass_));
  EXPECT_FALSE(IsWindowOwnedElsewhere(windowClass_)) << "its own name is not another's";
  EXPECT_TRUE(IsWindowOwnedElsewhere(windowClass_, *other_));

  ASSERT_TRUE(PostWindowMessage(windowClass_, QStringLiteral("SettingsChanged"), *other_));
  EXPECT_TRUE(SpinUntil([&] { return settingsChanged == 1; }));

  // A method the window does not take, or one with arguments, runs nothing
  // and is answered with an error.
  QDBusMessage unknown = QDBusMessage::createMethodCall(
      korval::gui::WindowBusName(windowClass_), QStringLiteral("/"),
      QStringLiteral("org.korvaldesk.Window"), QStringLiteral("Close"));
  EXPECT_TRUE(AnsweredWithError(*other_, unknown));
  QDBusMessage withArgument = QDBusMessage::createMethodCall(
      korval::gui::WindowBusName(windowClass_), QStringLiteral("/"),
      QStringLiteral("org.korvaldesk.Window"), QStringLiteral("SettingsChanged"));
  withArgument << 3;
  EXPECT_TRUE(AnsweredWithError(*other_, withArgument));
  QCoreApplication::processEvents();
  EXPECT_EQ(settingsChanged, 1);
}

TEST_F(WindowBusTest, ASecondOwnerWaitsAndTakesTheNameOverWhenTheFirstEnds) {
  auto first = std::make_unique<WindowBus>(windowClass_, *other_);
  ASSERT_TRUE(first->Open());
  int calls = 0;
  WindowBus second(windowClass_);
  second.AddMethod(QStringLiteral("Raise"), [&] { ++calls; });
  ASSERT_TRUE(second.Open());
  EXPECT_FALSE(second.OwnsName());
  EXPECT_TRUE(IsWindowOwnedElsewhere(windowClass_));

  first.reset();
  EXPECT_TRUE(SpinUntil([&] { return second.OwnsName(); }));
  EXPECT_FALSE(IsWindowOwnedElsewhere(windowClass_));
  ASSERT_TRUE(PostWindowMessage(windowClass_, QStringLiteral("Raise"), *other_));
  EXPECT_TRUE(SpinUntil([&] { return calls == 1; }));
}

TEST_F(WindowBusTest, GdbusCallFromAShellReachesTheMethod) {
  int calls = 0;
  WindowBus bus(windowClass_);
  bus.AddMethod(QStringLiteral("SettingsChanged"), [&] { ++calls; });
  ASSERT_TRUE(bus.Open());

  QProcess gdbus;
  gdbus.start(QStringLiteral("gdbus"),
              {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
               korval::gui::WindowBusName(windowClass_), QStringLiteral("--object-path"),
               QStringLiteral("/"), QStringLiteral("--method"),
               QStringLiteral("org.korvaldesk.Window.SettingsChanged")});
  if (!gdbus.waitForStarted(5000)) {
    GTEST_SKIP() << "gdbus is not installed";
  }
  // gdbus waits for the reply, which comes from this event loop.
  EXPECT_TRUE(SpinUntil([&] { return gdbus.state() == QProcess::NotRunning; }));
  EXPECT_EQ(gdbus.exitCode(), 0) << gdbus.readAllStandardError().toStdString();
  EXPECT_TRUE(SpinUntil([&] { return calls == 1; }));
}

}  // namespace
