// The mail settings dialog on Qt's offscreen platform: its form, the load and
// save rules, the first save after start, the test-mail command, the
// captions, and the "Mail Test" button with the real Herald and SMTP server.
#include "mailer/tn_mail_send.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>

#include "common/formats/ini_file.h"
#include "common/formats/mail_handover.h"
#include "common/gui/message_box.h"
#include "common/platform/secret.h"
#include "korvalctl/cli.h"
#include "tests/mailer/mail_fixture.h"

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

namespace korval::mailer {
namespace {

using gui::MessageBox;
using testing::GetBytes;
using testing::PutBytes;
using testing::TempFolder;

// Drives the dialog on files in a temporary folder: UserPath.dat in program/ names data/, where
// the settings file lies. A test writes the files, opens the form, changes widgets and calls
// Timer2Timer itself, so that the save due a second after a change happens at once; Email() then
// reads the result from disk. Message boxes get their answer in advance and are recorded. For the
// "Mail Test" button a thread plays the service: it finds the command file the form leaves, runs
// the real Herald, and the form shows the outcome.
constexpr uint16_t kEnglishSystem = 1033;

class TnMailSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dialog's message boxes are captioned with the program's name.
    QApplication::setApplicationName(QString::fromLatin1(kDialogCaption));
    // The prepared answer and the list of boxes shown are shared by the whole process, so they are
    // cleared before and after a test.
    MessageBox::Reset();
    std::filesystem::create_directories(program);
    std::filesystem::create_directories(data);
    PutBytes(program + "UserPath.dat", data + "\r\n,");
    std::filesystem::copy_file(KORVAL_LANG_DIR "English.txt", program + "English.txt");
    // The form gets the key path as an argument. The variable gives the same path to code that
    // asks DefaultSecretKeyPath.
    setenv("KORVAL_SECRET_KEY", key.c_str(), 1);
  }
  void TearDown() override {
    MessageBox::Reset();
    unsetenv("KORVAL_SECRET_KEY");
  }

  // The form reads its files while it is constructed, so a test has to write UserPath.dat,
  // settings and language file before this call.
  std::unique_ptr<TnMailSend> Open() {
    return std::make_unique<TnMailSend>(program, std::vector<std::string>{}, key, kEnglishSystem);
  }
  // Loads the file anew on each call, so it shows what was saved and not what the form holds.
  // "<missing>" tells an entry that is absent from one that is empty.
  std::string Email(const std::string& name) const {
    IniFile ini;
    ini.Load(settings);
    return ini.GetString("Email", name, "<missing>");
  }

  TempFolder folder;
  // The members are initialised in the order written: settings needs data, and both folders need
  // the temporary one. The closing slashes matter because file names are appended directly.
  std::string program = folder / "program/";
  std::string data = folder / "data/";
  std::string settings = data + "KORVALManager.ini";
  std::string key = folder / "secret.key";
};

TEST_F(TnMailSendTest, TheFormAsDrawn) {
  auto form = Open();
  EXPECT_EQ(form->windowTitle(), "KORVAL Manager E-Mail Setup");
  EXPECT_EQ(form->size(), QSize(545, 378));
  EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(form->Edit2()->geometry(), QRect(141, 50, 259, 27));
  EXPECT_EQ(form->MaskEdit1()->geometry(), QRect(314, 130, 200, 27));
  EXPECT_EQ(form->RadioButton17()->geometry(), QRect(400, 174, 113, 17));
  EXPECT_EQ(form->Label24()->pos(), QPoint(20, 210));
  EXPECT_EQ(form->Edit2()->font().pixelSize(), 16);
  EXPECT_EQ(form->MaskEdit1()->echoMode(), QLineEdit::Password);
  // The full int range lets the field show a stored number that is no valid port, such as the
  // 70000 in the load test, without clamping it.
  EXPECT_EQ(form->SpinEdit5()->minimum(), INT_MIN);
  EXPECT_EQ(form->SpinEdit5()->maximum(), INT_MAX);
  // The tab order of the design.
  QWidget* expected[] = {form->CheckBox7(),     form->Edit2(),        form->Edit3(),
                         form->CheckBox6(),     form->MaskEdit1(),    form->SpinEdit5(),
                         form->Edit4(),         form->Edit5(),        form->Button5(),
                         form->RadioButton16(), form->RadioButton17()};
  for (size_t i = 0; i + 1 < std::size(expected); ++i) {
    // Labels and the spin box's own line edit sit in the chain too.
    QWidget* next = expected[i]->nextInFocusChain();
    // The focus chain is a ring, so this loop ends at the latest when it is back at expected[i]. A
    // wrong order thus gives a failed comparison and not an endless loop.
    while (std::find(std::begin(expected), std::end(expected), next) == std::end(expected))
      next = next->nextInFocusChain();
    EXPECT_EQ(next, expected[i + 1]) << i;
  }
}

TEST_F(TnMailSendTest, NoSettingsFileShowsTheDefaultsAndSavesThemASecondLater) {
  auto form = Open();
  EXPECT_FALSE(form->CheckBox7()->isChecked());
  EXPECT_EQ(form->Edit2()->text(), "");
  EXPECT_EQ(form->SpinEdit5()->value(), 25);
  EXPECT_TRUE(form->RadioButton16()->isChecked());
  EXPECT_FALSE(form->RadioButton17()->isChecked());
  EXPECT_TRUE(form->SettingsChanged()) << "selecting Table Format at start is a change";
  EXPECT_FALSE(std::filesystem::exists(settings));
  form->Timer2Timer();
  EXPECT_EQ(Email("Port"), "25");
  EXPECT_EQ(Email("Enable"), "0");
  EXPECT_EQ(Email("TableFormat"), "0");
  EXPECT_FALSE(form->SettingsChanged());
  // With the file gone, a save that should not happen would show itself by creating it again.
  std::filesystem::remove(settings);
  form->Timer2Timer();
  EXPECT_FALSE(std::filesystem::exists(settings)) << "no change, no save";
}

TEST_F(TnMailSendTest, LoadAndSaveFollowTheRules) {
  PutBytes(settings,
           "[Main]\r\nPopMsg=1\r\n[Email]\r\nEnable=2\r\nUsePasd=1\r\nTableFormat=1\r\n"
           "Port=70000\r\nPassword=plain-Pw\r\nSMTP=mail.example.com\r\n");
  auto form = Open();
  EXPECT_FALSE(form->CheckBox7()->isChecked()) << "Enable 2 shows unticked";
  EXPECT_TRUE(form->CheckBox6()->isChecked());
  EXPECT_TRUE(form->RadioButton17()->isChecked());
  EXPECT_EQ(form->SpinEdit5()->value(), 70000);
  EXPECT_EQ(form->MaskEdit1()->text(), "plain-Pw");
  EXPECT_EQ(form->Edit2()->text(), "mail.example.com");

  form->RadioButton16()->setChecked(true);
  EXPECT_FALSE(form->RadioButton17()->isChecked());
  form->SpinEdit5()->findChild<QLineEdit*>()->clear();
  form->Timer2Timer();
  EXPECT_EQ(Email("Enable"), "0");
  EXPECT_EQ(Email("TableFormat"), "0");
  EXPECT_EQ(Email("Port"), "0") << "an empty port field";
  EXPECT_TRUE(IsProtected(Email("Password")));
  EXPECT_EQ(GetBytes(settings).find("plain-Pw"), std::string::npos);
  EXPECT_NE(GetBytes(settings).find("PopMsg=1"), std::string::npos);

  // A new password typed in is saved protected and reads back.
  form->MaskEdit1()->setText("new-Pw");
  form->Timer2Timer();
  EXPECT_EQ(*RevealSecret(Email("Password"), key,
                          MailPasswordBinding("mail.example.com", 0, Email("UserName"), ""))
                 .value,
            "new-Pw");
}

// A member opens the dialog: the password is sealed for the service, so the
// field stays empty, no error is shown, and the save a second after start
// (or any later one) keeps the stored password.
TEST_F(TnMailSendTest, APasswordOnlyTheServiceReadsStaysStoredWhileTheFieldIsEmpty) {
  const SealBinding bound = MailPasswordBinding("mail.example.com", 25, "", "");
  const std::string sealed = *ProtectSecret("service-Pw", key, bound).value;
  PutBytes(settings,
           "[Email]\r\nUsePasd=1\r\nSMTP=mail.example.com\r\nPassword=" + sealed + "\r\n");
  std::filesystem::rename(SealPrivateKeyPath(key), folder / "service-only.key");
  MessageBox::SetNextAnswer(QMessageBox::Ok);
  auto form = Open();
  EXPECT_TRUE(MessageBox::Answered().isEmpty())
      << "no error box for a password sealed as it should be";
  EXPECT_EQ(form->MaskEdit1()->text(), "");
  EXPECT_FALSE(form->MaskEdit1()->placeholderText().isEmpty());
  form->Edit4()->setText("ups@example.com");
  form->Timer2Timer();
  form->SaveSettings();
  EXPECT_EQ(Email("Sender"), "ups@example.com");
  EXPECT_EQ(Email("Password"), sealed);
  EXPECT_TRUE(MessageBox::Answered().isEmpty());

  // Another server: the stored password stays but no longer opens, and the
  // dialog asks for it once.
  MessageBox::SetNextAnswer(QMessageBox::Ok);
  form->Edit2()->setText("smtp.example.com");
  form->SaveSettings();
  EXPECT_EQ(Email("SMTP"), "smtp.example.com");
  EXPECT_EQ(Email("Password"), sealed);
  EXPECT_EQ(MessageBox::Answered().size(), 1);
  EXPECT_TRUE(form->MaskEdit1()->placeholderText().contains("another server"));
  form->Edit5()->setText("ops@example.com");
  form->SaveSettings();
  EXPECT_EQ(MessageBox::Answered().size(), 1) << "said once, not at every save";

  // A password typed in replaces it, sealed with the public half for the
  // new server.
  form->MaskEdit1()->setText("member-Pw");
  form->SaveSettings();
  EXPECT_NE(Email("Password"), sealed);
  std::filesystem::rename(folder / "service-only.key", SealPrivateKeyPath(key));
  EXPECT_EQ(
      RevealSecret(Email("Password"), key, MailPasswordBinding("smtp.example.com", 25, "", ""))
          .value.value_or(""),
      "member-Pw");
}

TEST_F(TnMailSendTest, WhatIsMailedHowOftenIsShownAndSaved) {
  PutBytes(settings, "[Email]\r\nEvents=1-7,20\r\nDigestSeconds=30\r\nRepeatMinutes=15\r\n");
  auto form = Open();
  EXPECT_EQ(form->Edit6()->text(), "1-7,20");
  EXPECT_EQ(form->SpinEdit7()->value(), 30);
  EXPECT_EQ(form->SpinEdit8()->value(), 15);
  // Blanks and commas both separate codes, and neighbouring codes are joined when saved: 3, 4, 5
  // and 6 become "3-6".
  form->Edit6()->setText("3 4 5, 6");
  form->SpinEdit7()->setValue(0);
  form->Timer2Timer();
  EXPECT_EQ(Email("Events"), "3-6");
  EXPECT_EQ(Email("DigestSeconds"), "0");
  EXPECT_EQ(Email("RepeatMinutes"), "15");
  // One code that is not accepted spoils the whole entry: the valid 3 is not saved by itself.
  form->Edit6()->setText("3,99");
  form->Timer2Timer();
  EXPECT_EQ(Email("Events"), "3-6") << "no list of codes: the stored one stays";
}

TEST_F(TnMailSendTest, ASaveAsksForNoTestMail) {
  // Only "Mail Test" does: a save comes a second after each change.
  const std::string command = data + "Cmdbuffer.Dat";
  auto form = Open();
  form->Timer2Timer();
  EXPECT_TRUE(std::filesystem::exists(settings));
  EXPECT_FALSE(std::filesystem::exists(command));
  // Stands for a command that is still waiting in the file. A save must neither replace nor remove
  // it.
  PutBytes(command, std::string(8, '\x07'));
  form->Edit2()->setText("mail.example.com");
  form->Timer2Timer();
  EXPECT_EQ(GetBytes(command), std::string(8, '\x07'));
}

// The dialog and "korvalctl mail set" write [Email] through the same writer:
// the same values give the same bytes, whatever the file held before (keys
// of their own order, other sections, comments, no file at all).
TEST_F(TnMailSendTest, KorvalctlMailSetWritesTheSameBytesAsTheDialog) {
  const char* const before[] = {
      nullptr,
      "[Main]\r\nDefLang=English\r\n[Email]\r\nPort=2525\r\nEnable=2\r\n; kept\r\n"
      "[Bridge]\r\nSite=lab\r\n",
      "[Email]\r\nEvents=1,2,3\r\nSendTo=old@example.org\r\nCAFile=/etc/ca.pem\r\n"};
  for (const char* start : before) {
    SCOPED_TRACE(start == nullptr ? "no file" : start);
    const auto reset = [&] {
      std::filesystem::remove(settings);
      if (start != nullptr)
        PutBytes(settings, start);
    };
    reset();
    {
      auto form = Open();
      form->CheckBox7()->setChecked(true);
      form->Edit2()->setText("smtp.example.org");
      form->SpinEdit5()->setValue(587);
      form->CheckBox6()->setChecked(true);
      form->Edit3()->setText("ups");
      form->Edit4()->setText("ups@example.org");
      form->Edit5()->setText("ops@example.org, Night Desk <desk@example.org>");
      form->RadioButton17()->setChecked(true);
      form->Edit6()->setText("1-7,20");
      form->SpinEdit7()->setValue(30);
      form->SpinEdit8()->setValue(120);
      form->SaveSettings();
    }
    const std::string dialog = GetBytes(settings);
    reset();
    std::ostringstream out, err;
    ctl::Environment env;
    env.programFolder = program;
    env.out = &out;
    env.err = &err;
    const int code = ctl::Run({"--root",
                               data,
                               "mail",
                               "set",
                               "--enable",
                               "1",
                               "--smtp",
                               "smtp.example.org",
                               "--port",
                               "587",
                               "--use-pasd",
                               "1",
                               "--user-name",
                               "ups",
                               "--sender",
                               "ups@example.org",
                               "--send-to",
                               "ops@example.org, Night Desk <desk@example.org>",
                               "--table-format",
                               "1",
                               "--events",
                               "1-7,20",
                               "--digest-seconds",
                               "30",
                               "--repeat-minutes",
                               "120"},
                              env);
    ASSERT_EQ(code, 0) << err.str();
    EXPECT_EQ(GetBytes(settings), dialog);
  }
}

// The service reads the mail switch on its third tick and on command 5, and
// takes one command file a second: a switch changed in the dialog goes first,
// and the test mail only once the service has taken (deleted) that file.
TEST_F(TnMailSendTest, MailTestAfterAChangedSwitchPostsCommandFiveFirstAndFourOnceItIsTaken) {
  const std::string command = data + "Cmdbuffer.Dat";
  const std::string outcome = data + kMailTestFile;
  const auto record = [](char code) { return code + std::string(7, '\0'); };
  const auto answer = [&](const char* reply) {
    MailResult result;
    result.outcome = MailOutcome::Permanent;
    result.reply = reply;
    PutBytes(outcome, FormatResult(result));
  };
  auto form = Open();
  form->CheckBox7()->setChecked(true);
  MessageBox::SetNextAnswer(QMessageBox::Ok);
  form->Button5Click();
  EXPECT_EQ(Email("Enable"), "1") << "saved at once";
  EXPECT_EQ(GetBytes(command), record(5));
  for (int i = 0; i < 5; ++i)
    form->WatchTestMail();
  EXPECT_EQ(GetBytes(command), record(5)) << "not overwritten before the service took it";
  std::filesystem::remove(command);  // the service takes it
  form->WatchTestMail();
  EXPECT_EQ(GetBytes(command), record(4));
  EXPECT_TRUE(form->TestMailRunning());
  std::filesystem::remove(command);
  answer("the server said no");
  form->WatchTestMail();
  EXPECT_FALSE(form->TestMailRunning());
  ASSERT_EQ(MessageBox::Answered().size(), 1);
  EXPECT_EQ(MessageBox::Answered()[0].text, "the server said no");

  // The switch unchanged since: command 4 alone, and the service's "mail is
  // off" is shown as it comes.
  MessageBox::Reset();
  MessageBox::SetNextAnswer(QMessageBox::Ok);
  form->Button5Click();
  EXPECT_EQ(GetBytes(command), record(4));
  answer("mail is off");
  form->WatchTestMail();
  ASSERT_EQ(MessageBox::Answered().size(), 1);
  EXPECT_EQ(MessageBox::Answered()[0].icon, QMessageBox::Critical);
  EXPECT_EQ(MessageBox::Answered()[0].text, "mail is off");

  // Switched off again, and no service takes command 5: no command 4 ever
  // overwrites it, and the dialog gives up after its wait.
  MessageBox::Reset();
  std::filesystem::remove(command);
  form->CheckBox7()->setChecked(false);
  MessageBox::SetNextAnswer(QMessageBox::Ok);
  form->Button5Click();
  EXPECT_EQ(Email("Enable"), "0");
  for (int waited = 0; waited < TnMailSend::kTestMailWaitMs; waited += 200)
    form->WatchTestMail();
  EXPECT_FALSE(form->TestMailRunning());
  EXPECT_EQ(GetBytes(command), record(5));
  ASSERT_EQ(MessageBox::Answered().size(), 1);
  EXPECT_NE(MessageBox::Answered()[0].text.indexOf("did not take the mail switch"), -1);
}

TEST_F(TnMailSendTest, CaptionsComeFromTheLanguageFile) {
  std::string texts;
  // Writes nine entries, Mai0 to Mai9 without Mai3, to tell a missing entry from a missing file:
  // the first gives an empty caption, the second keeps the built-in ones.
  for (int i = 0; i < 10; ++i) {
    if (i != 3)
      texts += "Mai" + std::to_string(i) + "=Text " + std::to_string(i) + "\r\n";
  }
  PutBytes(program + "Custom.txt", texts);
  PutBytes(settings, "[Main]\r\nDefLang=Custom\r\n");
  auto form = Open();
  EXPECT_EQ(form->CheckBox7()->text(), "Text 0");
  EXPECT_EQ(form->Label22()->text(), "Text 1");
  EXPECT_EQ(form->CheckBox6()->text(), "") << "a missing Mai3 leaves the box without caption";
  EXPECT_EQ(form->Label26()->text(), "Text 4");
  EXPECT_EQ(form->RadioButton17()->text(), "Text 6");
  EXPECT_EQ(form->Label25()->text(), "Text 8");
  EXPECT_EQ(form->Button5()->text(), "Text 9");
  EXPECT_EQ(form->windowTitle(), "KORVAL Manager E-Mail Setup");

  // A language file that is not there: reported, the captions stay built in.
  PutBytes(settings, "[Main]\r\nDefLang=Klingon\r\n");
  MessageBox::SetNextAnswer(QMessageBox::Ok);
  auto other = Open();
  // The count covers both forms, so it also shows that the first one opened without a box.
  ASSERT_EQ(MessageBox::Answered().size(), 1);
  EXPECT_NE(MessageBox::Answered()[0].text.indexOf("Klingon.txt"), -1);
  EXPECT_EQ(other->CheckBox6()->text(), "Using Secure Password Authentication");
}

TEST_F(TnMailSendTest, AnEmptyUserPathOpensTheBuiltInValues) {
  PutBytes(settings, "[Email]\r\nEnable=1\r\nSMTP=mail.example.com\r\n");
  // The settings file written above still has Enable=1, but with an empty UserPath.dat nothing
  // leads to it. The unticked box below shows that it was not read.
  PutBytes(program + "UserPath.dat", "");
  MessageBox::SetNextAnswer(QMessageBox::Ok);
  auto form = Open();
  ASSERT_EQ(MessageBox::Answered().size(), 1);
  EXPECT_NE(MessageBox::Answered()[0].text.indexOf("UserPath.dat"), -1);
  EXPECT_FALSE(form->CheckBox7()->isChecked());
  EXPECT_EQ(form->Edit2()->text(), "");
  // Table Format is selected as part of loading. As nothing was loaded, neither button is chosen
  // and no change is pending that the timer would save over real settings.
  EXPECT_FALSE(form->RadioButton16()->isChecked());
  EXPECT_FALSE(form->RadioButton17()->isChecked());
  EXPECT_FALSE(form->SettingsChanged()) << "nothing loaded, nothing to save";
}

class MailTestButtonTest : public TnMailSendTest {
 protected:
  void SetUp() override {
    if (std::string missing = testing::SmtpServerMissing(); !missing.empty())
      GTEST_SKIP() << missing;
    TnMailSendTest::SetUp();
    std::filesystem::copy_file(KORVAL_HERALD, program + "Herald");
    host = testing::OwnLoopbackAddress();
  }
  void TearDown() override { StopTheService(); }

  // Waits for the Herald the stand-in runs now (the window may show its
  // outcome before that process has ended) and lets it run no other.
  void StopTheService() {
    stop_ = true;
    // False when no thread was started, as after a skip, or when it has been joined already, so a
    // test may call this before TearDown does. A thread still joinable at its destruction would
    // end the whole program.
    if (service_.joinable())
      service_.join();
  }

  // Does what the service does with commands 5 and 4: reads the mail switch
  // again; runs "Herald 0" while it is on, else answers "mail is off". Its
  // switch starts off, as read before the dialog's first save.
  void StandInForTheService() {
    service_ = std::thread([this] {
      using namespace std::chrono_literals;
      const std::string command = data + "Cmdbuffer.Dat";
      bool mailOn = false;
      while (!stop_) {
        const std::string code = GetBytes(command).substr(0, 1);
        if (code == "\x05") {
          std::filesystem::remove(command);
          mailOn = Email("Enable") == "1";
          ++reloads_;
        } else if (code == "\x04") {
          std::filesystem::remove(command);
          if (mailOn) {
            testing::Child herald({program + "Herald", "0"},
                                  {"PATH=/usr/bin:/bin", "KORVAL_SECRET_KEY=" + key});
            herald.Wait(30s);
            ++testMails_;
          } else {
            MailResult off;
            off.outcome = MailOutcome::Permanent;
            off.reply = "mail is off";
            PutBytes(data + kMailTestFile, FormatResult(off));
          }
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }

  // Presses the button and waits, with the window's loop running, for the box.
  MessageBox::Shown PressMailTest(TnMailSend& form) {
    MessageBox::SetNextAnswer(QMessageBox::Ok);
    QTest::mouseClick(form.Button5(), Qt::LeftButton);
    EXPECT_TRUE(form.TestMailRunning());
    EXPECT_FALSE(form.Button5()->isEnabled());
    // Runs the event loop in this thread while it waits. Without that the form could not notice
    // that the test mail has ended.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !form.TestMailRunning(); }, 20000));
    EXPECT_TRUE(form.Button5()->isEnabled());
    // The first box since the last Reset, so a test that presses twice has to reset in between.
    // With no box shown, value(0) gives a default one instead of reading past the end.
    return MessageBox::Answered().value(0);
  }

  std::string host;
  std::thread service_;
  std::atomic<bool> stop_{false};
  std::atomic<int> testMails_{0};
  std::atomic<int> reloads_{0};
};

TEST_F(MailTestButtonTest, SavesAtOnceTellsTheSwitchAsksTheServiceAndShowsTheOutcome) {
  testing::SmtpServer server(host, 2525, {"--refuse-rcpt", "refused@example.com"}, folder / "");
  ASSERT_TRUE(server.ready()) << server.Log();
  StandInForTheService();
  auto form = Open();
  form->CheckBox7()->setChecked(true);
  form->Edit2()->setText(QString::fromStdString(host));
  form->SpinEdit5()->setValue(2525);
  form->Edit4()->setText("ups@example.com");
  form->Edit5()->setText("ops@example.com");
  const MessageBox::Shown sent = PressMailTest(*form);
  EXPECT_EQ(sent.icon, QMessageBox::Information);
  EXPECT_EQ(sent.text, "The test mail has been sent.");
  ASSERT_EQ(server.Mails().size(), 1u);
  EXPECT_NE(server.Mails()[0].body.find("Mail Test"), std::string::npos);
  EXPECT_FALSE(form->SettingsChanged()) << "saved at once";

  MessageBox::Reset();
  form->Edit5()->setText("refused@example.com");
  const MessageBox::Shown failed = PressMailTest(*form);
  EXPECT_EQ(failed.icon, QMessageBox::Critical);
  EXPECT_NE(failed.text.indexOf("550"), -1) << failed.text.toStdString();
  EXPECT_EQ(server.Mails().size(), 1u);
  StopTheService();
  EXPECT_EQ(testMails_, 2) << "one test mail per press, none per save";
  EXPECT_EQ(reloads_, 1) << "the switch turned on is told once, before the first test mail";
}

}  // namespace
}  // namespace korval::mailer
