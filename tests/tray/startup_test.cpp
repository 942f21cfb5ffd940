// Start-up: where the data root comes from, what "UserPath.dat" and "Cmd.Dat"
// hold afterwards, and what an error in it leaves undone.
#include <gtest/gtest.h>

#include "tests/tray/tray_fixture.h"

namespace korval::tray::testing {
namespace {

class StartUpTest : public TrayTest {};

TEST_F(StartUpTest, DataRootUserPathAndStartNotice) {
  struct Case {
    const char* name;
    bool userPath;     // "UserPath.dat" there from the start
    int appearsAfter;  // or written by another program after this many pauses (0: never)
    bool cmdDat;       // "Cmd.Dat" there, holding 8 bytes of 0xEE and a ninth
  };
  const Case cases[] = {
      {"present, Cmd.Dat present", true, 0, true},
      {"present, Cmd.Dat missing", true, 0, false},
      {"appears during the wait", false, 3, true},
      {"stays missing, Cmd.Dat present", false, 0, true},
      {"stays missing, Cmd.Dat missing", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(sharedFolder);
    std::filesystem::remove(programFolder + "UserPath.dat");
    std::filesystem::remove(dataRoot + "Cmd.Dat");
    std::filesystem::remove(sharedFolder + "Cmd.Dat");
    sleeps = 0;
    const bool fromUserPath = c.userPath || c.appearsAfter > 0;
    const std::string expectedRoot = fromUserPath ? dataRoot : sharedFolder;
    if (c.userPath) {
      WriteUserPath();
    }
    onSleep = [&](int pauses) {
      if (pauses == c.appearsAfter) {
        WriteUserPath();
      }
    };
    if (c.cmdDat) {
      std::filesystem::create_directory(expectedRoot);
      PutBytes(expectedRoot + "Cmd.Dat", std::string(9, '\xEE'));
    }

    auto form = StartForm();

    EXPECT_TRUE(gui::MessageBox::Answered().isEmpty());
    EXPECT_EQ(form->DataRoot(), expectedRoot);
    EXPECT_EQ(sleeps, c.userPath ? 0 : (c.appearsAfter > 0 ? c.appearsAfter : 11));
    // Made when missing: the root, CR LF and the separator byte alone.
    EXPECT_EQ(GetBytes(programFolder + "UserPath.dat"),
              fromUserPath ? dataRoot + "\r\n;" : sharedFolder + "\r\n;");
    // Code 0 over the first 8 bytes, never truncated; or created empty.
    EXPECT_TRUE(std::filesystem::exists(expectedRoot + "Cmd.Dat"));
    EXPECT_EQ(GetBytes(expectedRoot + "Cmd.Dat"),
              c.cmdDat ? Record(0) + std::string(1, '\xEE') : std::string());
  }
}

TEST_F(StartUpTest, ADataRootThatCannotBeMadeSkipsTheRestAndIsReported) {
  // One level only: the parent of the shared folder is missing.
  sharedFolder = root / "no/such/";
  WriteSettings("PopMsg=1\r\n");
  gui::MessageBox::SetNextAnswer(QMessageBox::Ok);
  auto form = StartForm();

  ASSERT_EQ(gui::MessageBox::Answered().size(), 1);
  EXPECT_EQ(gui::MessageBox::Answered()[0].icon, QMessageBox::Critical);
  EXPECT_TRUE(gui::MessageBox::Answered()[0].text.contains(QStringLiteral("no/such")));
  EXPECT_FALSE(std::filesystem::exists(programFolder + "UserPath.dat"));
  // No settings load: pop-ups stay off, the menu keeps its captions.
  EXPECT_EQ(form->Popup().PopMsg, 0);
  EXPECT_EQ(form->Restore1()->text(), QStringLiteral("Restore"));
  EXPECT_EQ(form->Exit1()->text(), QStringLiteral("Exit"));
  form->Timer1Timer();  // nothing to watch, and no error either
  EXPECT_EQ(gui::MessageBox::Answered().size(), 1);
}

TEST_F(StartUpTest, AUserPathWithoutDataRootIsAnError) {
  PutBytes(programFolder + "UserPath.dat", "");
  gui::MessageBox::SetNextAnswer(QMessageBox::Ok);
  auto form = StartForm();
  ASSERT_EQ(gui::MessageBox::Answered().size(), 1);
  EXPECT_TRUE(form->DataRoot().empty());
  EXPECT_FALSE(std::filesystem::exists(programFolder + "Cmd.Dat"));
}

TEST_F(StartUpTest, TheMonthlyFileOfTheDataRootIsTheFirstLastEventAge) {
  WriteUserPath();
  PutBytes(dataRoot + "202612.csv", "x");  // found regardless of case
  const auto month = std::filesystem::last_write_time(dataRoot + "202612.csv");
  auto form = StartForm();
  EXPECT_EQ(form->Check().LastEventAge().modifiedNs,
            std::chrono::duration_cast<std::chrono::nanoseconds>(month.time_since_epoch()).count());
}

}  // namespace
}  // namespace korval::tray::testing

namespace korval::tray::testing {
namespace {

// Needs a user that permissions apply to: ctest also runs it as "nobody".
TEST_F(StartUpTest, AUserWhoCannotReadTheDataRootIsToldOnce) {
  WriteUserPath();
  std::filesystem::permissions(
      dataRoot, std::filesystem::perms::owner_write | std::filesystem::perms::owner_exec);
  std::error_code error;
  std::filesystem::directory_iterator probe(dataRoot, error);
  if (!error) {
    std::filesystem::permissions(dataRoot, std::filesystem::perms::owner_all);
    GTEST_SKIP() << "permissions do not apply to this user (root)";
  }
  // A second box would be answered too, and counted.
  gui::MessageBox::SetNextAnswer(QMessageBox::Ok);
  gui::MessageBox::SetNextAnswer(QMessageBox::Ok);
  auto form = StartForm();
  form->Timer1Timer();
  form->Timer1Timer();
  std::filesystem::permissions(dataRoot, std::filesystem::perms::owner_all);

  ASSERT_EQ(gui::MessageBox::Answered().size(), 1);
  EXPECT_EQ(gui::MessageBox::Answered()[0].icon, QMessageBox::Information);
  EXPECT_TRUE(gui::MessageBox::Answered()[0].text.contains(QString::fromStdString(dataRoot)));
  EXPECT_TRUE(gui::MessageBox::Answered()[0].text.contains(QStringLiteral("korval")));
}

}  // namespace
}  // namespace korval::tray::testing
