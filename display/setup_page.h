// The set-up page: groups, the devices of a group, a device's data log,
// battery date, maker and model, the pop-ups and the language, the mail
// settings and the remote commands. Each button is one handler that checks
// what was typed, writes the file and posts the command that makes the suite
// read it.
#pragma once

#include <QWidget>

#include "display/context.h"
#include "display/mail_dialog.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace korval::display {

class SetupPage : public QWidget {
  Q_OBJECT

 public:
  explicit SetupPage(const DisplayContext& context, QWidget* parent = nullptr);

  // Reads every file of the page again (after a save, and at the start).
  void Reload();
  // The tick: posts service command 5 once the mail dialog started here has closed.
  void Timer1Timer();

  // The buttons' handlers.
  void GroupAddClick();
  void GroupRemoveClick();
  void GroupsSaveClick();
  void DeviceAddClick();
  void DeviceRemoveClick();
  void DeviceMoveClick(int step);
  void DevicesSaveClick();
  void SettingsSaveClick();
  void MainSaveClick();
  void MailClick();
  void SendClick();

  QListWidget* Groups() const { return groups_; }
  QLineEdit* NewGroup() const { return newGroup_; }
  QComboBox* DeviceGroup() const { return deviceGroup_; }
  QTableWidget* Devices() const { return devices_; }
  QComboBox* Device() const { return device_; }
  QCheckBox* Logging() const { return logging_; }
  QDateEdit* BatteryDate() const { return batteryDate_; }
  QLineEdit* Maker() const { return maker_; }
  QLineEdit* Model() const { return model_; }
  QCheckBox* Popups() const { return popups_; }
  QSpinBox* PopTime() const { return popTime_; }
  QComboBox* Language() const { return language_; }
  QCheckBox* ForceEnglish() const { return forceEnglish_; }
  QComboBox* Command() const { return command_; }
  QSpinBox* Argument() const { return argument_; }
  MailDialog& Mail() { return mail_; }

 private:
  QWidget* MakeGroupsBox();
  QWidget* MakeDevicesBox();
  QWidget* MakeDeviceBox();
  QWidget* MakeMainBox();
  void LoadDevices();
  void LoadDeviceSettings();
  void CommandChanged();
  // Shows the outcome of an action: the saved note, or the refusal.
  bool Report(const std::optional<std::string>& outcome);
  std::optional<uint16_t> ChosenGroup() const;

  const DisplayContext& context_;
  MailDialog mail_;
  QListWidget* groups_ = nullptr;
  QLineEdit* newGroup_ = nullptr;
  QComboBox* deviceGroup_ = nullptr;
  QTableWidget* devices_ = nullptr;
  QComboBox* device_ = nullptr;
  QCheckBox* logging_ = nullptr;
  QDateEdit* batteryDate_ = nullptr;
  QLineEdit* maker_ = nullptr;
  QLineEdit* model_ = nullptr;
  QCheckBox* popups_ = nullptr;
  QSpinBox* popTime_ = nullptr;
  QComboBox* language_ = nullptr;
  QCheckBox* forceEnglish_ = nullptr;
  QComboBox* command_ = nullptr;
  QSpinBox* argument_ = nullptr;
};

}  // namespace korval::display
