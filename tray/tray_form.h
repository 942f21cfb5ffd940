// The tray manager's main window: created, never shown. It owns the tray
// icon and its menu, the window class on the session bus that takes the
// settings-changed message, and the once-a-second tick that ends a second
// instance, redraws the icon from the devices' states and starts the event
// message window for each new event.
#pragma once

#include <QDBusConnection>
#include <QIcon>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "tray/device_states.h"
#include "tray/popup_check.h"
#include "tray/settings.h"
#include "tray/startup.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace korval::gui {
class WindowBus;
}

namespace korval::tray {

inline constexpr char kFormClass[] = "TnKORVALdeskforWindows";
inline constexpr char kDisplayFormClass[] = "TnDisplayform";
inline constexpr char kDisplayDataFormClass[] = "TnZEDEdadezeZuvudav";
inline constexpr char kCaption[] = "KORVAL PRO for Windows";
inline constexpr char kApplicationTitle[] = "KORVAL Pro Manager";
inline constexpr char kHint[] = "KORVAL Manager";
inline constexpr char kSkipInstanceCheck[] = "ZAZOvuvi";
inline constexpr char kAlertPopProgram[] = "AlertPop";
inline constexpr char kDisplayProgram[] = "Display";

using StartProgram =
    std::function<bool(const std::string& program, const std::vector<std::string>& arguments)>;

// What the form takes from the machine, so that tests can set it.
struct TrayEnvironment {
  std::string programFolder;     // ends with "/"
  std::string sharedDataFolder;  // the data root when "UserPath.dat" stays missing
  char listSeparator = ',';
  uint16_t systemLanguageId = 1033;
  const Clock* clock = nullptr;
  Sleep sleep;
  StartProgram startProgram;
  QDBusConnection bus = QDBusConnection::sessionBus();
  std::vector<std::string> arguments;  // after the program name
  bool trayAvailable = true;
};

class TnKORVALdeskforWindows : public QWidget {
  Q_OBJECT

 public:
  explicit TnKORVALdeskforWindows(TrayEnvironment environment, QWidget* parent = nullptr);
  ~TnKORVALdeskforWindows() override;

  // Start-up, in the order of the design; an error ends it where it arose.
  void FormCreate();
  // One tick of the 1000 ms timer.
  void Timer1Timer();
  // The menu items and the icon's double-click.
  void Restore1Click();
  void Exit1Click();
  void CoolTrayIcon1DblClick();
  // The settings-changed message.
  void SettingsChanged();

  bool HasEnded() const { return ended_; }
  const std::string& DataRoot() const { return dataRoot_; }
  const PopupSettings& Popup() const { return popup_; }
  const PopupCheck& Check() const { return check_; }
  const QString& ExitText() const { return exitText_; }
  const DeviceStates& States() const { return states_; }
  QAction* Restore1() const { return restore1_; }
  QAction* Exit1() const { return exit1_; }
  QMenu* PopupMenu1() const { return popupMenu1_; }
  QSystemTrayIcon* CoolTrayIcon1() const { return coolTrayIcon1_; }
  gui::WindowBus* Bus() const { return bus_.get(); }

 signals:
  // The program ends: Exit confirmed, or a second instance at its first tick.
  void Ended();

 private:
  void StartUp();
  void LoadSettingsAndCaptions();
  void ShowDeviceStates();
  void CheckDataRootAccess();
  void End();

  TrayEnvironment environment_;
  std::string dataRoot_;
  std::string listSeparator_;
  PopupSettings popup_;
  QString exitText_;
  PopupCheck check_;
  DeviceWatch watch_;
  DeviceStates states_;
  bool firstTick_ = false;
  bool startedUp_ = false;
  bool toldNoAccess_ = false;
  bool ended_ = false;
  std::unique_ptr<gui::WindowBus> bus_;
  QMenu* popupMenu1_ = nullptr;
  QAction* restore1_ = nullptr;
  QAction* exit1_ = nullptr;
  QSystemTrayIcon* coolTrayIcon1_ = nullptr;
};

// The icon of each state, drawn for the project.
QIcon StateIcon(TrayState state);
QIcon ApplicationIcon();

}  // namespace korval::tray
