// The real KORVALdesk program on the test's own session bus: a second copy
// ends at its first tick after its whole start-up, one started with
// "ZAZOvuvi" stays, and the one that owns the name takes the settings-changed
// message from a shell.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <filesystem>
#include <memory>

#include "common/gui/window_bus.h"
#include "tests/tray/tray_fixture.h"

namespace korval::tray::testing {
namespace {

class InstanceTest : public TrayTest {
 protected:
  void SetUp() override {
    if (!QDBusConnection::sessionBus().isConnected()) {
      GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    }
    TrayTest::SetUp();
    std::filesystem::copy_file(KORVAL_TRAY_PROGRAM, programFolder + "KORVALdesk");
    WriteUserPath();
    WriteLanguage("English", "EN");
  }
  void TearDown() override {
    for (auto& process : processes_) {
      process->kill();
      process->waitForFinished(5000);
    }
    TrayTest::TearDown();
  }

  QProcess& Start(const QStringList& arguments) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process->setProcessEnvironment(environment);
    process->start(QString::fromStdString(programFolder + "KORVALdesk"), arguments);
    EXPECT_TRUE(process->waitForStarted(10000));
    processes_.push_back(std::move(process));
    return *processes_.back();
  }

  std::vector<std::unique_ptr<QProcess>> processes_;
};

TEST_F(InstanceTest, ASecondCopyEndsAtItsFirstTickOneWithZAZOvuviStays) {
  QProcess& first = Start({});
  ASSERT_TRUE(SpinUntil([] { return gui::IsWindowOwned(QStringLiteral("TnKORVALdeskforWindows")); },
                        10000));
  ASSERT_EQ(GetBytes(dataRoot + "Cmd.Dat"), "") << "the first copy creates it empty";

  QProcess& second = Start({});
  EXPECT_TRUE(second.waitForFinished(10000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  // Its start-up ran whole before: the start notice into the existing file.
  EXPECT_EQ(GetBytes(dataRoot + "Cmd.Dat"), Record(0));

  QProcess& third = Start({QStringLiteral("ZAZOvuvi")});
  EXPECT_FALSE(third.waitForFinished(3000)) << "three ticks and still running";
  EXPECT_EQ(first.state(), QProcess::Running);

  // No tray host here: said once, and the program runs on.
  // The waits above served the other copies only: what the first one wrote is
  // read here, until its notice has come (it wrote it at its start).
  QString errors;
  SpinUntil(
      [&] {
        first.waitForReadyRead(100);
        errors += QString::fromLocal8Bit(first.readAllStandardError());
        return errors.contains(QStringLiteral("No system tray is available"));
      },
      5000);
  EXPECT_EQ(errors.count(QStringLiteral("No system tray is available")), 1) << errors.toStdString();

  // The message by hand, as the manual shows it, reaches the owner.
  PutBytes(dataRoot + "Cmdbuffer.Dat", std::string(8, '\0'));
  QProcess gdbus;
  gdbus.start(QStringLiteral("gdbus"),
              {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
               QStringLiteral("org.korvaldesk.TnKORVALdeskforWindows"),
               QStringLiteral("--object-path"), QStringLiteral("/"), QStringLiteral("--method"),
               QStringLiteral("org.korvaldesk.Window.SettingsChanged")});
  if (!gdbus.waitForStarted(5000)) {
    GTEST_SKIP() << "gdbus is not installed";
  }
  EXPECT_TRUE(gdbus.waitForFinished(10000));
  EXPECT_EQ(gdbus.exitCode(), 0) << gdbus.readAllStandardError().toStdString();
  EXPECT_TRUE(SpinUntil([&] { return GetBytes(dataRoot + "Cmdbuffer.Dat") == Record(2); }));
}

}  // namespace
}  // namespace korval::tray::testing
