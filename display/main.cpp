// Display: the display program of the suite. It takes no arguments; a second
// start raises the window of the first and ends.
#include <QApplication>
#include <QDBusConnection>
#include <clocale>
#include <cstdio>

#include "common/base/clock.h"
#include "common/gui/handler.h"
#include "common/gui/window_bus.h"
#include "common/platform/platform.h"
#include "common/platform/privileges.h"
#include "display/context.h"
#include "display/display_form.h"

int main(int, char** argv) {
  using namespace korval;
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QApplication application(qtArgc, qtArgv);
  std::setlocale(LC_ALL, "");
  QApplication::setApplicationName(QStringLiteral("Display"));

  const QString displayClass = QString::fromLatin1(display::kDisplayWindowClass);
  if (gui::IsWindowOwned(displayClass)) {
    gui::PostWindowMessage(displayClass, QStringLiteral("Raise"));
    // A round trip to the bus, so the call has left before the program ends.
    gui::IsWindowOwned(displayClass);
    return 0;
  }

  // Root works on the data root only as its owner; the desktop connections
  // that need the starting user are made before the switch.
  QDBusConnection closeConnection =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("close"));
  const std::string programFolder = platform::ProgramFolder();
  const ResolvedDataRoot root = display::FindDataRoot(programFolder, platform::SharedDataFolder(),
                                                      platform::ListSeparatorFromLocale());
  const PrivilegeDrop drop = DropToDataRootOwner(root.dataRoot, "Display");
  if (!drop.message.empty())
    std::fprintf(stderr, "%s\n", drop.message.c_str());
  if (drop.outcome == PrivilegeDrop::Outcome::Refused)
    return 1;

  SystemClock clock;
  const display::DisplayContext context =
      display::MakeContext(clock, programFolder, root, platform::SystemLanguageId());
  display::TnDisplayform form(context);

  // One object at "/" per connection: the second window class has a
  // connection of its own.
  gui::WindowBus raiseBus(displayClass);
  raiseBus.AddMethod(QStringLiteral("Raise"), [&form] { form.Raise(); });
  gui::WindowBus closeBus(QString::fromLatin1(display::kCloseWindowClass), closeConnection);
  // The tray manager's exit: the program ends, also while a message box of
  // its own is open.
  closeBus.AddMethod(QStringLiteral("Close"), [&form] {
    form.close();
    QCoreApplication::quit();
  });
  if (raiseBus.Open() && !raiseBus.OwnsName()) {
    // Another start took the name in the same moment: that one shows the window.
    gui::PostWindowMessage(displayClass, QStringLiteral("Raise"));
    gui::IsWindowOwned(displayClass);
    return 0;
  }
  closeBus.Open();

  gui::Ticker timer1(&form, [&form] { form.Timer1Timer(); });
  form.show();
  gui::RunHandler(&form, [&form] { form.Timer1Timer(); });
  timer1.Start();
  return application.exec();
}
