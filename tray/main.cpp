// KORVALdesk [ZAZOvuvi]: the suite's icon in the tray, the way to the display
// program, and a pop-up for each new event.
#include <QApplication>
#include <QSystemTrayIcon>
#include <clocale>
#include <string>
#include <thread>
#include <vector>

#include "common/base/clock.h"
#include "common/gui/handler.h"
#include "common/platform/platform.h"
#include "common/platform/process.h"
#include "common/platform/report.h"
#include "tray/tray_form.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // Qt is given the program name alone; the arguments are the program's own.
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QApplication application(qtArgc, qtArgv);
  QApplication::setApplicationName(QString::fromLatin1(korval::tray::kApplicationTitle));
  // The main window is never shown: closing a message box must not end the program.
  QApplication::setQuitOnLastWindowClosed(false);
  korval::platform::OpenReport("KORVALdesk");

  const korval::SystemClock clock;
  korval::tray::TrayEnvironment environment;
  environment.programFolder = korval::platform::ProgramFolder();
  environment.sharedDataFolder = korval::platform::SharedDataFolder();
  environment.listSeparator = korval::platform::ListSeparatorFromLocale();
  environment.systemLanguageId = korval::platform::SystemLanguageId();
  environment.clock = &clock;
  environment.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  environment.startProgram = korval::platform::StartDetached;
  environment.arguments = arguments;
  environment.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();

  korval::tray::TnKORVALdeskforWindows form(std::move(environment));
  QObject::connect(&form, &korval::tray::TnKORVALdeskforWindows::Ended, &application,
                   &QApplication::quit, Qt::QueuedConnection);
  form.FormCreate();
  korval::gui::Ticker timer1(&form, [&form] { form.Timer1Timer(); });
  timer1.Start();
  return application.exec();
}
