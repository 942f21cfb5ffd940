// Display: the display program of the suite. It takes no arguments; a second
// start raises the window of the first and ends.
#include <QApplication>
#include <clocale>

#include "common/clock.h"
#include "common/gui/handler.h"
#include "common/platform/platform.h"
#include "common/userpath.h"
#include "display/display_form.h"

int main(int argc, char** argv) {
  using namespace korval;
  (void)argc;
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QApplication application(qtArgc, qtArgv);
  std::setlocale(LC_ALL, "");
  QApplication::setApplicationName(QStringLiteral("Display"));

  SystemClock clock;
  const std::string programFolder = platform::ProgramFolder();
  display::DisplayContext context{clock,
                                  programFolder,
                                  platform::SharedDataFolder(),
                                  std::string(1, platform::ListSeparatorFromLocale()),
                                  {},
                                  {clock, display::RealSleep(), display::kKernelWait}};
  if (const auto userPath = ReadUserPath(programFolder)) {
    context.dataRoot = userPath->dataRoot;
    context.listSeparator = userPath->listSeparator;
  }
  if (context.dataRoot.empty() || context.dataRoot.back() != '/')
    context.dataRoot += '/';
  context.texts =
      display::DisplayTexts::Load(programFolder, context.dataRoot, platform::SystemLanguageId());

  display::TnDisplayform form(context);
  gui::Ticker timer1(&form, [&form] { form.Timer1Timer(); });
  form.show();
  gui::RunHandler(&form, [&form] { form.Timer1Timer(); });
  timer1.Start();
  return application.exec();
}
