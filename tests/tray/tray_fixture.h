// A tray manager on real files: a program folder and a data root in a fresh
// temporary folder, a hand-set clock, pauses that only count, and program
// starts that are recorded instead of run.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/gui/message_box.h"
#include "tests/support/temp_folder.h"
#include "tray/tray_form.h"

namespace korval::tray::testing {

using korval::testing::GetBytes;
using korval::testing::PutBytes;
using korval::testing::TempFolder;

// Gives each test its own program folder and data root, and a form whose surroundings the test
// controls. SetUp makes both folders, the Write helpers fill them, and StartForm builds a form
// from Environment and runs FormCreate, so files that start-up should find must be written first.
// The callbacks in the environment report back to the fixture: pauses raise a counter, and program
// starts are added to a list of these records.
struct Started {
  std::string program;
  std::vector<std::string> arguments;
};

// A condition that already holds returns at once, without running events. The check after the loop
// decides the result, so a condition met in the last round still counts though the time is up.
inline bool SpinUntil(const std::function<bool()>& done, int milliseconds = 5000) {
  QDeadlineTimer deadline(milliseconds);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

// Eight bytes, the code first and zeros after it: Record(3) is 03 followed by seven 00 bytes.
inline std::string Record(uint8_t code) {
  std::string bytes(8, '\0');
  bytes[0] = static_cast<char>(code);
  return bytes;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui::MessageBox::Reset();
    std::filesystem::create_directory(programFolder);
    std::filesystem::create_directory(dataRoot);
  }
  void TearDown() override { gui::MessageBox::Reset(); }

  void WriteUserPath() { PutBytes(programFolder + "UserPath.dat", dataRoot + "\r\n;"); }
  void WriteSettings(const std::string& main) {
    PutBytes(dataRoot + "KORVALManager.ini", "[Main]\r\n" + main);
  }
  void WriteLanguage(const std::string& name, const std::string& tag) {
    PutBytes(programFolder + name + ".txt",
             "Dis31=Exit " + tag + "?\r\nDis32=Restore " + tag + "\r\nDis33=Exit " + tag + "\r\n");
  }

  TrayEnvironment Environment(std::vector<std::string> arguments = {}) {
    TrayEnvironment environment;
    environment.programFolder = programFolder;
    environment.sharedDataFolder = sharedFolder;
    environment.listSeparator = ';';
    environment.systemLanguageId = systemLanguageId;
    environment.clock = &clock;
    // This callback and the next hold the fixture's this pointer, so a form must not outlive the
    // test object. The counter goes up before onSleep runs, which therefore sees 1 at the first
    // pause.
    environment.sleep = [this](std::chrono::milliseconds pause) {
      EXPECT_EQ(pause, std::chrono::milliseconds(1000));
      ++sleeps;
      if (onSleep) {
        onSleep(sleeps);
      }
    };
    environment.startProgram = [this](const std::string& program,
                                      const std::vector<std::string>& arguments) {
      started.push_back({program, arguments});
      return true;
    };
    environment.arguments = std::move(arguments);
    environment.trayAvailable = false;
    return environment;
  }

  // A form after its start-up.
  std::unique_ptr<TnKORVALdeskforWindows> StartForm(std::vector<std::string> arguments = {}) {
    auto form = std::make_unique<TnKORVALdeskforWindows>(Environment(std::move(arguments)));
    form->FormCreate();
    return form;
  }

  // Declared before the three paths, because their initializers read it and members are
  // initialized in declaration order.
  TempFolder root;
  std::string programFolder = root / "program/";
  std::string dataRoot = root / "data/";
  std::string sharedFolder = root / "shared/";
  uint16_t systemLanguageId = 1033;
  ManualClock clock{DayNumber(2026, 12, 19) + 0.5};
  int sleeps = 0;
  std::function<void(int)> onSleep;
  std::vector<Started> started;
};

}  // namespace korval::tray::testing
