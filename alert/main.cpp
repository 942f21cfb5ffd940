// AlertPop "UPS name" "event text" time-out: shows one event until the
// time-out or OK.
#include <QApplication>
#include <string>
#include <vector>

#include "alert/alert_form.h"
#include "common/base/clock.h"
#include "common/gui/handler.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    return 0;
  }
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // Qt is given the program name alone: the three arguments are texts for the
  // window, and a UPS name such as "-platformpluginpath" must not reach Qt's
  // own option parser.
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QApplication application(qtArgc, qtArgv);
  // The application name alone (no display name), so that Qt does not append it
  // to the window's caption.
  QApplication::setApplicationName(QString::fromLatin1(korval::alert::kApplicationTitle));

  // After QApplication, which has set the process locale, so %X is the locale's.
  const QString startTime =
      QString::fromLocal8Bit(korval::LongTimeText(korval::SystemClock().Now()));
  const auto content = korval::alert::ReadArguments(arguments, startTime);
  korval::alert::TnAlertPop form(*content);
  korval::gui::Ticker timer1(&form, [&form] { form.Timer1Timer(); });
  form.show();
  timer1.Start();
  return application.exec();
}
