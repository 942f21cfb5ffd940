/*
 * Builds the four boxes of the set-up page and carries values between their widgets and the
 * actions that read and write the suite's files. Filling runs from the top down: Reload fills the
 * groups, the chosen group decides the device table and the device list, and the chosen device
 * decides the settings shown. Saving runs the other way, from the widgets through an action to a
 * message for the user. Edits to the group list and the device table stay on the page until their
 * save button is pressed.
 */
#include "display/setup_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include "common/formats/command_record.h"
#include "common/gui/handler.h"
#include "common/gui/message_box.h"
#include "common/model/operator_text.h"
#include "display/events_page.h"
#include "display/setup_actions.h"
#include "display/tray_notice.h"

namespace korval::display {
namespace {

// These names go into DefLang as they stand and double as captions, except that an empty name
// takes its caption from the texts.
constexpr const char* kLanguages[] = {"", "English", "Chinese", "Russian", "Chinese_s"};

// The handler is captured by value because it runs long after this call has returned. Passing
// parent as the context object ends the connection when the box is destroyed.
QPushButton* Button(QWidget* parent, const QString& text, std::function<void()> click) {
  auto* button = new QPushButton(text, parent);
  QObject::connect(button, &QPushButton::clicked, parent,
                   [parent, click] { gui::RunHandler(parent, click); });
  return button;
}

// A table cell may have no item at all, which counts as empty text here.
QString Cell(const QTableWidget* table, int row, int column) {
  const QTableWidgetItem* item = table->item(row, column);
  return item == nullptr ? QString() : item->text();
}

}  // namespace

SetupPage::SetupPage(const DisplayContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
  auto* grid = new QGridLayout(this);
  grid->addWidget(MakeGroupsBox(), 0, 0);
  grid->addWidget(MakeDevicesBox(), 0, 1, 1, 2);
  grid->addWidget(MakeMainBox(), 1, 0);
  grid->addWidget(MakeDeviceBox(), 1, 1, 1, 2);
  grid->setColumnStretch(1, 1);
  // Comes last because it writes to widgets of all four boxes.
  Reload();
}

QWidget* SetupPage::MakeGroupsBox() {
  auto* box = new QGroupBox(context_.Text("Dsp70"), this);
  auto* layout = new QVBoxLayout(box);
  groups_ = new QListWidget(box);
  layout->addWidget(groups_);
  auto* row = new QHBoxLayout;
  newGroup_ = new QLineEdit(box);
  newGroup_->setPlaceholderText(QStringLiteral("7001"));
  row->addWidget(newGroup_);
  row->addWidget(Button(box, context_.Text("Dsp71"), [this] { GroupAddClick(); }));
  row->addWidget(Button(box, context_.Text("Dsp72"), [this] { GroupRemoveClick(); }));
  layout->addLayout(row);
  layout->addWidget(Button(box, context_.Text("Dsp73"), [this] { GroupsSaveClick(); }));
  return box;
}

QWidget* SetupPage::MakeDevicesBox() {
  auto* box = new QGroupBox(context_.Text("Dsp74"), this);
  auto* layout = new QVBoxLayout(box);
  deviceGroup_ = new QComboBox(box);
  layout->addWidget(deviceGroup_);
  devices_ = new QTableWidget(0, 2, box);
  devices_->setHorizontalHeaderLabels({context_.Text("Dsp11"), context_.Text("Dsp10")});
  devices_->horizontalHeader()->setStretchLastSection(true);
  layout->addWidget(devices_);
  auto* row = new QHBoxLayout;
  row->addWidget(Button(box, context_.Text("Dsp71"), [this] { DeviceAddClick(); }));
  row->addWidget(Button(box, context_.Text("Dsp72"), [this] { DeviceRemoveClick(); }));
  row->addWidget(Button(box, context_.Text("Dsp75"), [this] { DeviceMoveClick(-1); }));
  row->addWidget(Button(box, context_.Text("Dsp76"), [this] { DeviceMoveClick(1); }));
  row->addWidget(Button(box, context_.Text("Dsp73"), [this] { DevicesSaveClick(); }));
  layout->addLayout(row);
  // The combo box is still empty here and is first filled by Reload, so LoadDevices does not run
  // before MakeDeviceBox has created device_.
  connect(deviceGroup_, &QComboBox::currentIndexChanged, this, [this] { LoadDevices(); });
  return box;
}

QWidget* SetupPage::MakeDeviceBox() {
  auto* box = new QGroupBox(context_.Text("Dsp77"), this);
  auto* form = new QFormLayout(box);
  device_ = new QComboBox(box);
  form->addRow(context_.Text("Dsp52"), device_);
  logging_ = new QCheckBox(context_.Text("Dsp78"), box);
  form->addRow(QString(), logging_);
  batteryDate_ = new QDateEdit(box);
  batteryDate_->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  batteryDate_->setCalendarPopup(true);
  // Counted with 1899-12-30 as day 0, these ends are days 1 and 65535, the range that
  // SaveDeviceSettings accepts.
  batteryDate_->setDateRange(QDate(1899, 12, 31), QDate(2079, 6, 4));
  form->addRow(context_.Text("Dsp79"), batteryDate_);
  // What NUT clients are told of the device (ups.mfr, ups.model).
  maker_ = new QLineEdit(box);
  form->addRow(context_.Text("Dsp116"), maker_);
  model_ = new QLineEdit(box);
  form->addRow(context_.Text("Dsp117"), model_);
  form->addRow(QString(), Button(box, context_.Text("Dsp73"), [this] { SettingsSaveClick(); }));

  command_ = new QComboBox(box);
  // The commands are added before the signal is connected, so CommandChanged is called by hand
  // below to give argument_ its first range.
  for (const RemoteCommand& command : kRemoteCommands)
    command_->addItem(context_.Text(command.textKey), command.code);
  argument_ = new QSpinBox(box);
  form->addRow(context_.Text("Dsp87"), command_);
  form->addRow(context_.Text("Dsp89"), argument_);
  form->addRow(QString(), Button(box, context_.Text("Dsp88"), [this] { SendClick(); }));
  connect(device_, &QComboBox::currentIndexChanged, this, [this] { LoadDeviceSettings(); });
  connect(command_, &QComboBox::currentIndexChanged, this, [this] { CommandChanged(); });
  CommandChanged();
  return box;
}

QWidget* SetupPage::MakeMainBox() {
  auto* box = new QGroupBox(context_.Text("Dsp80"), this);
  auto* form = new QFormLayout(box);
  popups_ = new QCheckBox(context_.Text("Dsp81"), box);
  form->addRow(QString(), popups_);
  popTime_ = new QSpinBox(box);
  popTime_->setRange(1, 3600);
  form->addRow(context_.Text("Dsp82"), popTime_);
  language_ = new QComboBox(box);
  for (const char* name : kLanguages)
    language_->addItem(*name ? QString::fromLatin1(name) : context_.Text("Dsp84"),
                       QString::fromLatin1(name));
  form->addRow(context_.Text("Dsp83"), language_);
  forceEnglish_ = new QCheckBox(context_.Text("Dsp85"), box);
  form->addRow(QString(), forceEnglish_);
  form->addRow(QString(), Button(box, context_.Text("Dsp73"), [this] { MainSaveClick(); }));
  form->addRow(QString(), Button(box, context_.Text("Dsp86"), [this] { MailClick(); }));
  return box;
}

// Replaces what the page shows with what the files hold, so edits not yet saved in the group list,
// the device table or the main settings are lost.
void SetupPage::Reload() {
  groups_->clear();
  QStringList ports;
  for (uint16_t port : ReadGroups(context_.dataRoot))
    ports << QString::number(port);
  groups_->addItems(ports);
  // The port serves as both caption and data, which lets ChosenGroup turn the data back into a
  // number.
  SetComboItems(deviceGroup_, ports, ports);
  // The combo box signals only a change of index, so this direct call makes sure the devices are
  // read again when the same group stays chosen.
  LoadDevices();

  const MainSettings main = ReadMainSettings(context_.dataRoot);
  popups_->setChecked(main.popMsg == 1);
  // Clamped while still 64 bits wide, so a huge value in the file cannot wrap in the cast: 5000
  // shows as 3600 and 0 as 1.
  popTime_->setValue(static_cast<int>(std::clamp<int64_t>(main.popTime, 1, 3600)));
  const int language = language_->findData(QString::fromStdString(main.defLang));
  if (language >= 0) {
    language_->setCurrentIndex(language);
  } else {
    // A language outside the built-in list gets an entry of its own, so saving the page does not
    // replace it. Only the caption goes through Printable; the data keeps the name as read, and a
    // later Reload finds it there instead of adding it twice.
    language_->addItem(QString::fromStdString(Printable(main.defLang)),
                       QString::fromStdString(main.defLang));
    language_->setCurrentIndex(language_->count() - 1);
  }
  forceEnglish_->setChecked(main.language == 1);
}

// Gives nullopt when no group is chosen, as with an empty group list; callers must check this
// before they build a group folder from the port.
std::optional<uint16_t> SetupPage::ChosenGroup() const {
  if (deviceGroup_->currentIndex() < 0)
    return std::nullopt;
  return static_cast<uint16_t>(deviceGroup_->currentData().toUInt());
}

// Fills the table and the device list from the files of the chosen group, dropping unsaved edits
// in the table. Without a chosen group both end up empty.
void SetupPage::LoadDevices() {
  devices_->setRowCount(0);
  QStringList texts;
  QStringList data;
  if (const auto port = ChosenGroup()) {
    const std::vector<DeviceEntry> devices = ReadDevices(context_.GroupFolder(*port));
    devices_->setRowCount(static_cast<int>(devices.size()));
    for (int r = 0; r < static_cast<int>(devices.size()); ++r) {
      const DeviceEntry& device = devices[static_cast<size_t>(r)];
      devices_->setItem(r, 0, new QTableWidgetItem(QString::fromStdString(device.address)));
      devices_->setItem(r, 1, new QTableWidgetItem(QString::fromStdString(device.name)));
      texts << QString::fromStdString(Printable(device.name + " (" + device.address + ")"));
      data << QString::number(r) + QLatin1Char(' ') + QString::fromStdString(device.address);
    }
  }
  SetComboItems(device_, texts, data);
  LoadDeviceSettings();
}

// With no group or no device chosen, the fields keep what they show.
void SetupPage::LoadDeviceSettings() {
  const auto port = ChosenGroup();
  const QString chosen = device_->currentData().toString();
  if (!port || chosen.isEmpty())
    return;
  const DeviceSettings settings = ReadDeviceSettings(
      context_.GroupFolder(*port), chosen.section(QLatin1Char(' '), 1).toStdString());
  logging_->setChecked(settings.logging);
  // Day 0 means that the file has no date yet. The field then proposes the day 1095 days after the
  // clock's current one, and SettingsSaveClick writes that proposal if the user leaves it
  // unchanged.
  batteryDate_->setDate(settings.batteryDate > 0
                            ? DateOf(settings.batteryDate)
                            : DateOf(static_cast<int32_t>(context_.clock.Now()) + 1095));
  maker_->setText(QString::fromStdString(settings.maker));
  model_->setText(QString::fromStdString(settings.model));
}

// Fits the argument field to the chosen command. Narrowing the range also pulls the current value
// in: a 5 left from one command becomes 0 when the next takes no argument. An unknown code is
// treated as taking none.
void SetupPage::CommandChanged() {
  const RemoteCommand* command =
      FindRemoteCommand(static_cast<uint8_t>(command_->currentData().toUInt()));
  const int max = command == nullptr ? 0 : command->maxArgument;
  argument_->setRange(0, max);
  argument_->setEnabled(max > 0);
}

// Returns true only when the action was done, so that a caller can read the files again after a
// success and leave the typed values in place after a refusal.
bool SetupPage::Report(const std::optional<std::string>& outcome) {
  if (outcome) {
    gui::MessageBox::Critical(this, context_.Text("Dsp0"), QString::fromStdString(*outcome));
    return false;
  }
  gui::MessageBox::Information(this, context_.Text("Dsp0"), context_.Text("Dsp100"));
  return true;
}

void SetupPage::GroupAddClick() {
  const QString text = newGroup_->text().trimmed();
  const auto port = ParsePort(text.toStdString());
  if (!port) {
    gui::MessageBox::Critical(this, context_.Text("Dsp0"), context_.Text("Dsp101").arg(text));
    return;
  }
  // Compares the parsed number and not the typed text, since the list holds each port as
  // QString::number writes it.
  if (!groups_->findItems(QString::number(*port), Qt::MatchExactly).isEmpty()) {
    gui::MessageBox::Critical(this, context_.Text("Dsp0"), context_.Text("Dsp106").arg(*port));
    return;
  }
  groups_->addItem(QString::number(*port));
  newGroup_->clear();
}

void SetupPage::GroupRemoveClick() {
  // Deleting a list item also takes it out of its list, and with no current item this deletes a
  // null pointer, which does nothing.
  delete groups_->currentItem();
}

void SetupPage::GroupsSaveClick() {
  std::vector<std::string> ports;
  for (int i = 0; i < groups_->count(); ++i)
    ports.push_back(groups_->item(i)->text().toStdString());
  // Must run before SaveGroups, because it compares the ports with the lines still in the file. If
  // the file holds 7001 and 7002 and the list only 7001, it returns 7002. The user is asked first
  // because the folders of dropped groups are removed; No is the default and leaves the file as it
  // was.
  const std::vector<std::string> dropped = DroppedGroups(context_.dataRoot, ports);
  if (!dropped.empty()) {
    QStringList names;
    for (const std::string& line : dropped)
      names << QString::fromStdString(Printable(line));
    const auto answer =
        gui::MessageBox::Show(this, QMessageBox::Warning, context_.Text("Dsp0"),
                              context_.Text("Dsp115").arg(names.join(QStringLiteral(", "))),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
      return;
  }
  // The reload also brings the group choice of the devices box in line with the new list.
  if (Report(SaveGroups(context_.dataRoot, ports, context_.texts)))
    Reload();
}

void SetupPage::DeviceAddClick() {
  const int row = devices_->rowCount();
  devices_->insertRow(row);
  // A new row has no items, and editItem needs one to open the editor on.
  devices_->setItem(row, 0, new QTableWidgetItem);
  devices_->setItem(row, 1, new QTableWidgetItem);
  devices_->setCurrentCell(row, 0);
  devices_->editItem(devices_->item(row, 0));
}

void SetupPage::DeviceRemoveClick() {
  if (devices_->currentRow() >= 0)
    devices_->removeRow(devices_->currentRow());
}

// Swaps the current row with its neighbour, -1 being up and 1 down. From row 2, a step of -1 gives
// row 1; at either end, or with no current row, nothing moves.
void SetupPage::DeviceMoveClick(int step) {
  const int from = devices_->currentRow();
  const int to = from + step;
  if (from < 0 || to < 0 || to >= devices_->rowCount())
    return;
  for (int c = 0; c < 2; ++c) {
    // Both items are taken out before either is set, because the table owns its items and setItem
    // would delete one still in the target cell.
    QTableWidgetItem* a = devices_->takeItem(from, c);
    QTableWidgetItem* b = devices_->takeItem(to, c);
    devices_->setItem(from, c, b);
    devices_->setItem(to, c, a);
  }
  devices_->setCurrentCell(to, devices_->currentColumn());
}

// The order of the rows becomes the order of the list files, and so the index by which remote
// commands address a device.
void SetupPage::DevicesSaveClick() {
  const auto port = ChosenGroup();
  if (!port) {
    gui::MessageBox::Critical(this, context_.Text("Dsp0"), context_.Text("Dsp109"));
    return;
  }
  std::vector<DeviceEntry> devices;
  for (int r = 0; r < devices_->rowCount(); ++r) {
    const std::string address = Cell(devices_, r, 0).trimmed().toStdString();
    std::string name = Cell(devices_, r, 1).toStdString();
    // A device without a name of its own is named by its address, as the
    // kernel names one it learns.
    if (name.empty())
      name = address;
    devices.push_back({address, name});
  }
  if (Report(SaveDevices(context_.GroupFolder(*port), devices, context_.listSeparator,
                         context_.wait, context_.texts)))
    LoadDevices();
}

void SetupPage::SettingsSaveClick() {
  const auto port = ChosenGroup();
  const QString chosen = device_->currentData().toString();
  if (!port || chosen.isEmpty()) {
    gui::MessageBox::Critical(this, context_.Text("Dsp0"), context_.Text("Dsp62"));
    return;
  }
  DeviceSettings settings;
  settings.logging = logging_->isChecked();
  settings.batteryDate = DayOf(batteryDate_->date());
  settings.maker = maker_->text().toStdString();
  settings.model = model_->text().toStdString();
  // The address comes from the device list as last loaded, so a device typed into the table has no
  // settings to save until the table is saved.
  Report(SaveDeviceSettings(context_.GroupFolder(*port),
                            chosen.section(QLatin1Char(' '), 1).toStdString(), settings,
                            context_.wait, context_.texts));
}

void SetupPage::MainSaveClick() {
  MainSettings settings = ReadMainSettings(context_.dataRoot);
  settings.popMsg = popups_->isChecked() ? 1 : 0;
  settings.popTime = popTime_->value();
  settings.defLang = language_->currentData().toString().toStdString();
  settings.language = forceEnglish_->isChecked() ? 1 : 0;
  // The file is written before anyone is told, since the message makes others read it. If only the
  // notification fails, its error is shown although the new settings are already in the file.
  auto outcome = SaveMainSettings(context_.dataRoot, settings, context_.texts);
  if (!outcome)
    outcome = NotifySettingsChanged(context_.dataRoot);
  Report(outcome);
}

// Does nothing while a mail dialog is open, so a second click does not start another.
void SetupPage::MailClick() {
  if (mail_.Open())
    return;
  if (!mail_.Start(context_.programFolder))
    gui::MessageBox::Critical(this, context_.Text("Dsp0"), context_.Text("Dsp111"));
}

// Expects to be called repeatedly, as this is where the end of the mail dialog is noticed. A
// failed post leaves as an exception, which the caller has to handle.
void SetupPage::Timer1Timer() {
  if (mail_.Closed()) {
    if (const auto error = PostService(context_.dataRoot, kReloadMailSwitch))
      throw std::runtime_error(*error);
  }
}

void SetupPage::SendClick() {
  const auto port = ChosenGroup();
  const QString chosen = device_->currentData().toString();
  if (!port || chosen.isEmpty()) {
    gui::MessageBox::Critical(this, context_.Text("Dsp0"), context_.Text("Dsp62"));
    return;
  }
  const RemoteCommand* command =
      FindRemoteCommand(static_cast<uint8_t>(command_->currentData().toUInt()));
  if (command == nullptr)
    return;
  // Asked before anything is posted, with No as the default answer.
  if (command->canSwitchLoadOff) {
    const auto answer = gui::MessageBox::Show(this, QMessageBox::Warning, context_.Text("Dsp0"),
                                              context_.Text("Dsp104").arg(device_->currentText()),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
      return;
  }
  // Index and address go together so that the command is refused if the list has changed since it
  // was loaded. The argument fits a uint8_t because CommandChanged limits the field to the
  // command's maxArgument.
  const auto outcome = PostRemoteCommand(
      context_.GroupFolder(*port), chosen.section(QLatin1Char(' '), 0, 0).toUInt(),
      chosen.section(QLatin1Char(' '), 1).toStdString(), command->code,
      static_cast<uint8_t>(argument_->value()), context_.wait, context_.texts);
  // Report is not used here because its success note is a different text from the one for a posted
  // command.
  if (outcome) {
    gui::MessageBox::Critical(this, context_.Text("Dsp0"), QString::fromStdString(*outcome));
  } else {
    gui::MessageBox::Information(this, context_.Text("Dsp0"), context_.Text("Dsp110"));
  }
}

}  // namespace korval::display
