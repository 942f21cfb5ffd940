// The settings load, the menu actions and the settings-changed message of the
// tray manager's form, on real files and a real session bus.
#include <gtest/gtest.h>

#include <QAction>
#include <QSignalSpy>
#include <QSystemTrayIcon>

#include "common/gui/window_bus.h"
#include "tests/tray/tray_fixture.h"

namespace korval::tray::testing {
namespace {

// Drives the tray manager's form through its menu actions and its bus message, and checks
// captions, pop-up settings, recorded program starts and the bytes of the command files. SetUp
// lays down the user path and four language files whose captions end in a tag such as EN, so a
// caption tells which file was loaded. Tests write the settings before StartForm, because start-up
// reads them. A second, named bus connection plays the other programs, and TearDown closes it so
// that the next test gets a fresh one.
class FormTest : public TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    WriteUserPath();
    WriteLanguage("English", "EN");
    WriteLanguage("Russian", "RU");
    WriteLanguage("Chinese", "ZH");
    WriteLanguage("Chinese_s", "ZHS");
  }
  bool HaveBus() const { return QDBusConnection::sessionBus().isConnected(); }
  // Another process on the bus, such as the display program.
  QDBusConnection Other() {
    // A named connection is separate from sessionBus() and has its own unique name on the bus, so
    // the form sees a foreign caller. Asking again under the same name returns the same
    // connection.
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("other"));
  }
  void TearDown() override {
    QDBusConnection::disconnectFromBus(QStringLiteral("other"));
    TrayTest::TearDown();
  }
};

TEST_F(FormTest, SettingsChooseTheLanguageFileAndPopupSettings) {
  struct Case {
    const char* main;
    uint16_t systemLanguage;
    const char* tag;
  };
  const Case cases[] = {
      {"DefLang=Russian\r\nLanguage=1\r\n", 1049, "EN"},  // Language 1 forces English
      {"DefLang=Russian\r\n", 1033, "RU"},
      {"", 1049, "RU"},
      {"", 1028, "ZH"},
      {"", 2052, "EN"},  // the tray manager knows only 1028 and 1049
      {"DefLang=chinese_s\r\n", 1033, "ZHS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.main);
    systemLanguageId = c.systemLanguage;
    WriteSettings(std::string(c.main) + "PopMsg=1\r\nPopTime=30\r\n");
    auto form = StartForm();
    const QString tag = QString::fromLatin1(c.tag);
    // The three texts come from three keys of the language file: Dis32 and Dis33 are the menu
    // captions, Dis31 is the exit question.
    EXPECT_EQ(form->Restore1()->text(), QStringLiteral("Restore ") + tag);
    EXPECT_EQ(form->Exit1()->text(), QStringLiteral("Exit ") + tag);
    EXPECT_EQ(form->ExitText(), QStringLiteral("Exit %1?").arg(tag));
    EXPECT_EQ(form->Popup().PopMsg, 1);
    EXPECT_EQ(form->Popup().PopTime, 30);
  }
}

TEST_F(FormTest, AMissingLanguageFileKeepsTheCaptionsButTakesThePopupSettings) {
  WriteSettings("DefLang=Klingon\r\nPopMsg=1\r\n");
  auto form = StartForm();
  // English.txt exists here, yet it is not used in place of the missing file: the caption has no
  // tag.
  EXPECT_EQ(form->Restore1()->text(), QStringLiteral("Restore"));
  EXPECT_EQ(form->Popup().PopMsg, 1);
  EXPECT_EQ(form->Popup().PopTime, 10);
  // A name that leaves the program folder is no language file.
  PutBytes(dataRoot + "Evil.txt", "Dis32=Evil\r\n");
  // Seen from the program folder this name leads to data/Evil.txt, which does exist, so an
  // unchanged caption shows that the name was refused and not merely not found.
  WriteSettings("DefLang=../data/Evil\r\n");
  form->SettingsChanged();
  EXPECT_EQ(form->Restore1()->text(), QStringLiteral("Restore"));
}

TEST_F(FormTest, ExitAnsweredCancelDoesNothingAndOkWritesCodeFive) {
  WriteSettings("");
  auto form = StartForm();
  ASSERT_EQ(GetBytes(dataRoot + "Cmd.Dat"), "");
  QSignalSpy ended(form.get(), &TnKORVALdeskforWindows::Ended);

  int closes = 0;
  std::unique_ptr<gui::WindowBus> display;
  QDBusConnection other = Other();
  if (HaveBus()) {
    display = std::make_unique<gui::WindowBus>(QStringLiteral("TnZEDEdadezeZuvudav"), other);
    display->AddMethod(QStringLiteral("Close"), [&] { ++closes; });
    ASSERT_TRUE(display->Open());
  }

  // The answer is queued before the click, because the box takes it while Exit1Click runs.
  gui::MessageBox::SetNextAnswer(QMessageBox::Cancel);
  form->Exit1Click();
  ASSERT_EQ(gui::MessageBox::Answered().size(), 1);
  EXPECT_EQ(gui::MessageBox::Answered()[0].title, QStringLiteral("Exit EN?"));
  EXPECT_EQ(gui::MessageBox::Answered()[0].text, QStringLiteral("Exit EN?"));
  // The condition never holds, so this runs the event loop for the full 200 ms and gives a wrongly
  // sent Close time to arrive.
  SpinUntil([] { return false; }, 200);
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(GetBytes(dataRoot + "Cmd.Dat"), "");
  EXPECT_FALSE(form->HasEnded());
  EXPECT_EQ(ended.count(), 0);

  // With the file gone, the check below shows that Exit creates it with the whole record, byte 5
  // and seven zeros, where start-up creates it empty.
  std::filesystem::remove(dataRoot + "Cmd.Dat");
  gui::MessageBox::SetNextAnswer(QMessageBox::Ok);
  form->Exit1Click();
  EXPECT_EQ(GetBytes(dataRoot + "Cmd.Dat"), Record(5));
  EXPECT_TRUE(form->HasEnded());
  EXPECT_EQ(ended.count(), 1);
  // Skipping only here keeps the file and signal checks above alive without a bus.
  if (!HaveBus()) {
    GTEST_SKIP() << "no session bus: the display window's Close is not checked";
  }
  EXPECT_TRUE(SpinUntil([&] { return closes == 1; }));
}

TEST_F(FormTest, SettingsChangedReloadsAndPostsCodeTwoOnlyIntoAnExistingFile) {
  if (!HaveBus()) {
    GTEST_SKIP() << "no session bus (run under dbus-run-session)";
  }
  WriteSettings("");
  auto form = StartForm();
  ASSERT_TRUE(form->Bus()->OwnsName());
  QDBusConnection other = Other();

  // Missing: settings reload, nothing is created.
  WriteSettings("PopMsg=1\r\nDefLang=Russian\r\n");
  // Posting only sends the message; the form handles it once SpinUntil runs the event loop, hence
  // the waits below.
  ASSERT_TRUE(gui::PostWindowMessage(QStringLiteral("TnKORVALdeskforWindows"),
                                     QStringLiteral("SettingsChanged"), other));
  EXPECT_TRUE(SpinUntil([&] { return form->Popup().PopMsg == 1; }));
  EXPECT_EQ(form->Restore1()->text(), QStringLiteral("Restore RU"));
  EXPECT_FALSE(std::filesystem::exists(dataRoot + "Cmdbuffer.dat"));
  EXPECT_FALSE(std::filesystem::exists(dataRoot + "Cmdbuffer.Dat"));

  // Present, in the service's spelling: code 2 over its first 8 bytes.
  PutBytes(dataRoot + "Cmdbuffer.Dat", std::string(8, '\x07'));
  WriteSettings("PopMsg=0\r\n");
  ASSERT_TRUE(gui::PostWindowMessage(QStringLiteral("TnKORVALdeskforWindows"),
                                     QStringLiteral("SettingsChanged"), other));
  // The wait is for the record, while the settings below are checked without a wait: they must
  // have been reloaded in the handling of the same message.
  EXPECT_TRUE(SpinUntil([&] { return GetBytes(dataRoot + "Cmdbuffer.Dat") == Record(2); }));
  EXPECT_EQ(form->Popup().PopMsg, 0);
  EXPECT_EQ(form->Restore1()->text(), QStringLiteral("Restore EN"));
}

TEST_F(FormTest, RestoreRaisesARunningDisplayOrStartsOne) {
  WriteSettings("");
  auto form = StartForm();
  form->Restore1Click();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, programFolder + "Display");
  EXPECT_TRUE(started[0].arguments.empty());

  if (!HaveBus()) {
    GTEST_SKIP() << "no session bus: raising a running display is not checked";
  }
  QDBusConnection other = Other();
  gui::WindowBus display(QStringLiteral("TnDisplayform"), other);
  int raises = 0;
  display.AddMethod(QStringLiteral("Raise"), [&] { ++raises; });
  ASSERT_TRUE(display.Open());
  // The first click left its start in the list; it is cleared so that an empty list below means
  // the double click started nothing.
  started.clear();
  form->CoolTrayIcon1DblClick();
  EXPECT_TRUE(SpinUntil([&] { return raises == 1; }));
  EXPECT_TRUE(started.empty());
}

}  // namespace
}  // namespace korval::tray::testing
