/*
 * Runs the tray icon, its menu and the regular look at the data root. The constructor builds menu
 * and icon; FormCreate must follow before the ticks, since StartUp fills dataRoot_, check_ and the
 * captions they use. Each tick then shows at most one pop-up and brings icon and tool tip up to
 * date. An empty dataRoot_ marks a start-up that failed, and the handlers that need the folder
 * test for it. End hides the icon and emits Ended, on which main quits.
 */
#include "tray/tray_form.h"

#include "common/base/outside_text.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <filesystem>
#include <system_error>

#include "common/gui/handler.h"
#include "common/gui/message_box.h"
#include "common/gui/window_bus.h"
#include "common/platform/report.h"

namespace korval::tray {
namespace {

QString Local(const std::string& text) {
  // The size is passed along, so a zero byte inside the text does not cut it short.
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

QString ToolTip(const DeviceStates& states) {
  const std::string summary = states.Summary();
  QString tip = QString::fromLatin1(kHint);
  if (!summary.empty()) {
    tip += QLatin1Char('\n') + Local(summary);
  }
  return tip;
}

}  // namespace

QIcon StateIcon(TrayState state) {
  switch (state) {
    case TrayState::BatteryOrFault:
      return QIcon(QStringLiteral(":/korvaldesk/state-battery.svg"));
    case TrayState::LinkLost:
      return QIcon(QStringLiteral(":/korvaldesk/state-lost.svg"));
    // AllWell shares the return below, which also serves a value outside the enumeration. Without
    // a default case the compiler can warn when a new state is not handled.
    case TrayState::AllWell:
      break;
  }
  return QIcon(QStringLiteral(":/korvaldesk/state-well.svg"));
}

QIcon ApplicationIcon() {
  return QIcon(QStringLiteral(":/korvaldesk/korvaldesk.svg"));
}

TnKORVALdeskforWindows::TnKORVALdeskforWindows(TrayEnvironment environment, QWidget* parent)
    : QWidget(parent), environment_(std::move(environment)) {
  setWindowTitle(QString::fromLatin1(kCaption));
  setWindowIcon(ApplicationIcon());

  // This widget is the parent of menu and icon and deletes both; setContextMenu does not take
  // ownership of the menu.
  popupMenu1_ = new QMenu(this);
  // The English captions stand until a language file has been loaded.
  restore1_ = popupMenu1_->addAction(QStringLiteral("Restore"));
  popupMenu1_->addSeparator();
  exit1_ = popupMenu1_->addAction(QStringLiteral("Exit"));
  connect(restore1_, &QAction::triggered, this, [this] { Restore1Click(); });
  connect(exit1_, &QAction::triggered, this, [this] { Exit1Click(); });

  coolTrayIcon1_ = new QSystemTrayIcon(StateIcon(TrayState::AllWell), this);
  coolTrayIcon1_->setToolTip(QString::fromLatin1(kHint));
  coolTrayIcon1_->setContextMenu(popupMenu1_);
  connect(coolTrayIcon1_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::DoubleClick) {
              CoolTrayIcon1DblClick();
            }
          });
  if (!environment_.trayAvailable) {
    // The ticks and pop-ups go on; the icon appears if a tray host comes.
    platform::ReportInfo("No system tray is available: the tray icon is not shown");
  }
  coolTrayIcon1_->show();
}

TnKORVALdeskforWindows::~TnKORVALdeskforWindows() = default;

void TnKORVALdeskforWindows::FormCreate() {
  gui::RunHandler(this, [this] { StartUp(); });
}

void TnKORVALdeskforWindows::StartUp() {
  // The settings-changed message is taken from the start on.
  bus_ = std::make_unique<gui::WindowBus>(QString::fromLatin1(kFormClass), environment_.bus);
  bus_->AddMethod(QStringLiteral("SettingsChanged"), [this] { SettingsChanged(); });
  bus_->Open();

  // The result is not needed, because FindDataRoot handles a missing file itself. The wait holds
  // up this thread, and in main that is before the event loop runs.
  WaitForUserPath(environment_.programFolder, environment_.sleep);
  // A throw here leaves dataRoot_ empty, so later ticks stop after the instance check.
  const auto root = FindDataRoot(environment_.programFolder, environment_.sharedDataFolder,
                                 environment_.listSeparator);
  dataRoot_ = root.dataRoot;
  listSeparator_ = root.listSeparator;
  CheckDataRootAccess();
  PostStartNotice(dataRoot_);
  check_ = PopupCheck(MonthlyFileStamp(dataRoot_, environment_.clock->Now()));
  LoadSettingsAndCaptions();
}

void TnKORVALdeskforWindows::LoadSettingsAndCaptions() {
  const auto loaded =
      LoadSettings(dataRoot_, environment_.programFolder, environment_.systemLanguageId);
  if (!loaded) {
    return;
  }
  popup_ = loaded->popup;
  // Without a readable language file the pop-up settings still change, while the captions keep
  // their last texts.
  if (loaded->captions) {
    exitText_ = Local(loaded->captions->exitText);
    restore1_->setText(Local(loaded->captions->restore));
    exit1_->setText(Local(loaded->captions->exit));
  }
}

void TnKORVALdeskforWindows::Timer1Timer() {
  gui::RunHandler(this, [this] {
    // firstTick_ turns true once the instance check has been passed or skipped, so later ticks do
    // not repeat it.
    if (!firstTick_) {
      const bool skip =
          !environment_.arguments.empty() && environment_.arguments.front() == kSkipInstanceCheck;
      if (!skip && gui::IsWindowOwnedElsewhere(QString::fromLatin1(kFormClass), environment_.bus)) {
        End();
        return;
      }
      firstTick_ = true;
    }
    // Without a data root start-up went wrong: nothing to watch.
    if (dataRoot_.empty()) {
      return;
    }
    CheckDataRootAccess();
    // While pop-ups are off, check_ is not asked and its journal position stands still. If it has
    // looked before, three records written meanwhile come as one pop-up ending in "(3 new events)"
    // when pop-ups are turned on again.
    if (popup_.PopMsg == 1) {
      if (const auto event = check_.Check(dataRoot_)) {
        // One pop-up however many events came since the last tick; its text
        // gives their count. An argument vector, so a name or text with
        // blanks arrives whole.
        environment_.startProgram(environment_.programFolder + kAlertPopProgram,
                                  {ControlsAsQuestionMarks(event->name),
                                   ControlsAsQuestionMarks(event->text),
                                   std::to_string(popup_.PopTime)});
      }
    }
    ShowDeviceStates();
  });
}

void TnKORVALdeskforWindows::ShowDeviceStates() {
  const DeviceStates states =
      watch_.Read(dataRoot_, environment_.clock->Monotonic(), std::chrono::system_clock::now());
  // Compares with the last tick, so states_ must be replaced after this test and not before. Its
  // zero counts at the start mean AllWell, which matches the icon set in the constructor.
  if (states.Worst() != states_.Worst()) {
    coolTrayIcon1_->setIcon(StateIcon(states.Worst()));
  }
  states_ = states;
  const QString tip = ToolTip(states_);
  // The tip is compared on its own because counts can change under the same icon, as when a second
  // device goes on battery.
  if (tip != coolTrayIcon1_->toolTip()) {
    coolTrayIcon1_->setToolTip(tip);
  }
}

void TnKORVALdeskforWindows::CheckDataRootAccess() {
  if (toldNoAccess_) {
    return;
  }
  std::error_code error;
  // Opened only to learn whether the folder may be listed; with the error code a failure does not
  // throw. Other errors, such as a missing folder, show no message, and the next call tests again.
  std::filesystem::directory_iterator entries(dataRoot_, error);
  if (error != std::errc::permission_denied) {
    return;
  }
  // Once only: the next ticks meet the same wall.
  toldNoAccess_ = true;
  // The flag is already set when the box opens, so a tick that arrives while it is showing cannot
  // open a second one.
  gui::MessageBox::Information(
      this, QString::fromLatin1(kApplicationTitle),
      QStringLiteral("You cannot read the data folder %1, so no events and device states can "
                     "be shown. Members of the group \"korval\" can read it: ask for membership "
                     "and log in again.")
          .arg(Local(dataRoot_)));
}

void TnKORVALdeskforWindows::Restore1Click() {
  gui::RunHandler(this, [this] {
    const QString display = QString::fromLatin1(kDisplayFormClass);
    // An owned window name means the display program is running: it is raised then, and not
    // started a second time.
    if (gui::IsWindowOwned(display, environment_.bus)) {
      gui::PostWindowMessage(display, QStringLiteral("Raise"), environment_.bus);
    } else {
      environment_.startProgram(environment_.programFolder + kDisplayProgram, {});
    }
  });
}

void TnKORVALdeskforWindows::CoolTrayIcon1DblClick() {
  Restore1Click();
}

void TnKORVALdeskforWindows::Exit1Click() {
  gui::RunHandler(this, [this] {
    const auto answer =
        gui::MessageBox::Show(this, QMessageBox::NoIcon, exitText_, exitText_,
                              QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok);
    // ended_ is tested after the answer, as a tick may have ended the program while the box was
    // open.
    if (answer != QMessageBox::Ok || ended_) {
      return;
    }
    const QString dataWindow = QString::fromLatin1(kDisplayDataFormClass);
    if (gui::IsWindowOwned(dataWindow, environment_.bus)) {
      gui::PostWindowMessage(dataWindow, QStringLiteral("Close"), environment_.bus);
    }
    // Without a data root there is nowhere to put the notice, but the program still ends.
    if (!dataRoot_.empty()) {
      PostExitNotice(dataRoot_);
    }
    End();
  });
}

void TnKORVALdeskforWindows::SettingsChanged() {
  gui::RunHandler(this, [this] {
    // After a failed start-up there are no settings to load and no kernels to notify, so the
    // message is ignored.
    if (dataRoot_.empty()) {
      return;
    }
    LoadSettingsAndCaptions();
    PostRestartKernels(dataRoot_);
  });
}

// Reached from the exit menu and from the instance check; ended_ makes sure that Ended is emitted
// once. The queued connection in main lets the calling handler return before the application
// quits.
void TnKORVALdeskforWindows::End() {
  if (ended_) {
    return;
  }
  ended_ = true;
  coolTrayIcon1_->hide();
  emit Ended();
}

}  // namespace korval::tray
