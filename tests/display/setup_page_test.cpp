// The set-up page as a user drives it: the buttons, the confirmation before a
// command that can switch a load off, and service command 5 once the mail
// settings dialog that the page started has closed.
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

#include "common/platform/process.h"
#include "display/setup_page.h"
#include "tests/display/display_fixture.h"

namespace korval::display::testing {
namespace {

using gui::MessageBox;

class SetupPageTest : public DisplayTest {
 protected:
  void SetUp() override {
    PutBytes(Root("GroupList.txt"), "7001\r\n");
    PutGroup(7001, {"10.0.0.1", "10.0.0.2"}, {"rack A", "rack B"});
  }
  QString LastBox() const {
    return MessageBox::Answered().isEmpty() ? QString() : MessageBox::Answered().back().text;
  }
};

TEST_F(SetupPageTest, GroupsAndDevicesFromTheButtons) {
  SetupPage page(context);
  ASSERT_EQ(page.Groups()->count(), 1);
  ASSERT_EQ(page.Devices()->rowCount(), 2);

  page.NewGroup()->setText("7001");
  MessageBox::SetNextAnswer(QMessageBox::Ok);
  page.GroupAddClick();
  EXPECT_EQ(LastBox(), "Group 7001 is listed already.");
  page.NewGroup()->setText("7002");
  page.GroupAddClick();
  MessageBox::SetNextAnswer(QMessageBox::Ok);
  page.GroupsSaveClick();
  EXPECT_EQ(LastBox(), "Saved.");
  EXPECT_EQ(GetBytes(Root("GroupList.txt")), "7001\r\n7002\r\n");
  EXPECT_EQ(Record(Root("Cmdbuffer.Dat")), "02 00 00 00 00 00 00 00");

  // Dropping a group removes its folder: only after a yes.
  page.Groups()->setCurrentRow(1);
  page.GroupRemoveClick();
  MessageBox::Reset();
  MessageBox::SetNextAnswer(QMessageBox::No);
  page.GroupsSaveClick();
  ASSERT_EQ(MessageBox::Answered().size(), 1);
  EXPECT_EQ(LastBox(),
            "The service removes the folders of the groups no longer listed (7002) with their "
            "logs and settings. Save?");
  EXPECT_EQ(GetBytes(Root("GroupList.txt")), "7001\r\n7002\r\n");
  MessageBox::SetNextAnswer(QMessageBox::Yes);
  MessageBox::SetNextAnswer(QMessageBox::Ok);
  page.GroupsSaveClick();
  EXPECT_EQ(GetBytes(Root("GroupList.txt")), "7001\r\n");
  EXPECT_EQ(Record(Root("Cmdbuffer.Dat")), "03 00 00 00 00 00 00 00");

  // A new device without a name is named by its address; then moved first.
  page.DeviceAddClick();
  page.Devices()->item(2, 0)->setText("10.0.0.3");
  page.Devices()->setCurrentCell(2, 0);
  page.DeviceMoveClick(-1);
  page.DeviceMoveClick(-1);
  page.Devices()->setCurrentCell(2, 0);
  page.DeviceRemoveClick();  // rack B
  MessageBox::SetNextAnswer(QMessageBox::Ok);
  page.DevicesSaveClick();
  EXPECT_EQ(LastBox(), "Saved.");
  EXPECT_EQ(GetBytes(Group(7001, "IPList.txt")), "10.0.0.3\r\n10.0.0.1\r\n");
  EXPECT_EQ(GetBytes(Group(7001, "UPSNameList.txt")), "10.0.0.3\r\nrack A\r\n");
  EXPECT_EQ(Record(Group(7001, "Cmdbuffer.Dat")), "01 00 00 00 00 00 00 00");
}

TEST_F(SetupPageTest, ALoadOffCommandOnlyAfterYes) {
  SetupPage page(context);
  page.Device()->setCurrentIndex(1);  // rack B, 10.0.0.2
  page.Command()->setCurrentIndex(page.Command()->findData(12));
  EXPECT_EQ(page.Argument()->maximum(), 255);
  page.Argument()->setValue(1);

  MessageBox::SetNextAnswer(QMessageBox::No);
  page.SendClick();
  ASSERT_EQ(MessageBox::Answered().size(), 1);
  EXPECT_EQ(MessageBox::Answered()[0].text,
            "This command can switch off the load of rack B (10.0.0.2). Send it?");
  EXPECT_EQ(Record(Group(7001, "Cmdbuffer.Dat")), "missing");

  MessageBox::SetNextAnswer(QMessageBox::Yes);
  MessageBox::SetNextAnswer(QMessageBox::Ok);
  page.SendClick();
  EXPECT_EQ(LastBox(), "The command was posted.");
  EXPECT_EQ(Record(Group(7001, "Cmdbuffer.Dat")), "0C 01 01 0A 00 00 02 00");

  // A self-test asks nothing and takes no argument.
  PutBytes(Group(7001, "Cmdbuffer.Dat"), std::string(8, '\0'));
  page.Command()->setCurrentIndex(page.Command()->findData(5));
  EXPECT_FALSE(page.Argument()->isEnabled());
  MessageBox::Reset();
  MessageBox::SetNextAnswer(QMessageBox::Ok);
  page.SendClick();
  ASSERT_EQ(MessageBox::Answered().size(), 1);
  EXPECT_EQ(Record(Group(7001, "Cmdbuffer.Dat")), "05 01 00 0A 00 00 02 00");
}

TEST_F(SetupPageTest, DeviceSettingsAndMainSettings) {
  SetupPage page(context);
  // No date in the file yet: the kernel's default, three years ahead, is offered.
  EXPECT_EQ(page.BatteryDate()->date(), QDate(2026, 12, 31));
  page.Logging()->setChecked(true);
  page.BatteryDate()->setDate(QDate(2027, 3, 1));
  page.Maker()->setText("Штиль");
  page.Model()->setText("ST 3KVA");
  MessageBox::SetNextAnswer(QMessageBox::Ok);
  page.SettingsSaveClick();
  EXPECT_EQ(LastBox(), "Saved.");
  const std::string ini = GetBytes(Group(7001, "10.0.0.1/KORVAL.ini"));
  for (const char* line :
       {"Enable=1\r\n", "BatteryDate=46447\r\n", "Maker=Штиль\r\n", "Model=ST 3KVA\r\n"})
    EXPECT_NE(ini.find(line), std::string::npos) << line << ini;
  EXPECT_EQ(Record(Group(7001, "Cmdbuffer.Dat")), "03 00 00 00 00 00 00 00");
  PutBytes(Group(7001, "Cmdbuffer.Dat"), std::string(8, '\0'));

  // Each device shows its own maker and model; a refused one is reported and
  // nothing is written.
  page.Device()->setCurrentIndex(1);
  EXPECT_EQ(page.Maker()->text(), "");
  page.Device()->setCurrentIndex(0);
  EXPECT_EQ(page.Maker()->text(), "Штиль");
  EXPECT_EQ(page.Model()->text(), "ST 3KVA");
  page.Model()->setText(QString(65, QLatin1Char('m')));
  MessageBox::SetNextAnswer(QMessageBox::Ok);
  page.SettingsSaveClick();
  EXPECT_TRUE(LastBox().startsWith("A maker or model holds at most 64 bytes"))
      << LastBox().toStdString();
  EXPECT_EQ(GetBytes(Group(7001, "10.0.0.1/KORVAL.ini")), ini);

  page.Popups()->setChecked(true);
  page.PopTime()->setValue(25);
  page.Language()->setCurrentIndex(page.Language()->findData("Chinese_s"));
  MessageBox::SetNextAnswer(QMessageBox::Ok);
  page.MainSaveClick();
  EXPECT_EQ(LastBox(), "Saved.");
  const std::string main = GetBytes(Root("KORVALManager.ini"));
  for (const char* key :
       {"DefLang=Chinese_s\r\n", "Language=0\r\n", "PopMsg=1\r\n", "PopTime=25\r\n"})
    EXPECT_NE(main.find(key), std::string::npos) << key << main;
  // No tray manager on the bus: the service is told to restart the kernels
  // itself, so they read the new language.
  EXPECT_EQ(Record(Root("Cmdbuffer.Dat")), "02 00 00 00 00 00 00 00");
}

TEST_F(SetupPageTest, ServiceCommandFiveOnceTheMailDialogClosed) {
  // A program named Herald that stays a second, as a dialog stays open.
  std::filesystem::copy_file(KORVAL_FAKE_HERALD, context.programFolder + "Herald");
  SetupPage page(context);
  page.MailClick();
  ASSERT_TRUE(page.Mail().Open()) << "Herald did not start";
  bool seenRunning = false;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        seenRunning = seenRunning || platform::FindProcessesByName("Herald", false) > 0;
        page.Timer1Timer();
        if (page.Mail().Open()) {
          EXPECT_EQ(Record(Root("Cmdbuffer.Dat")), "missing");
        }
        return !page.Mail().Open();
      },
      10000));
  EXPECT_TRUE(seenRunning);
  EXPECT_EQ(Record(Root("Cmdbuffer.Dat")), "05 00 00 00 00 00 00 00");
}

TEST_F(SetupPageTest, AMissingMailDialogIsReported) {
  SetupPage page(context);
  MessageBox::SetNextAnswer(QMessageBox::Ok);
  page.MailClick();
  EXPECT_EQ(LastBox(), "The mail settings program could not be started.");
  page.Timer1Timer();
  EXPECT_EQ(Record(Root("Cmdbuffer.Dat")), "missing");
}

}  // namespace
}  // namespace korval::display::testing
