// The display program on a real X server (Xvfb) with a session bus of its
// own: a second start raises the window of the first and ends, Close ends
// it, and screenshots of the live view of three simulated devices under a
// real kernel and of a chart of a day, for a person to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QChart>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QTableWidget>
#include <QTest>
#include <cmath>
#include <cstdio>

#include "common/gui/window_bus.h"
#include "display/chart_page.h"
#include "display/display_form.h"
#include "display/live_page.h"
#include "tests/system/kernel/system_harness.h"

namespace korval::display::desktop_testing {
namespace {

using namespace korval::kernel::system_testing;

// The program copied alone into a program folder whose "UserPath.dat" names
// the data root.
class DisplayProgram {
 public:
  // The data root is written with a closing slash, CR LF and a comma, the form that ReadUserPath
  // splits into root and separator.
  DisplayProgram(const fs::path& folder, const fs::path& dataRoot) : program_(folder / "display") {
    fs::create_directories(program_);
    fs::copy_file(fs::path(KORVAL_BIN_DIR) / "Display", program_ / "Display");
    fs::copy_file(fs::path(KORVAL_BIN_DIR) / "English.txt", program_ / "English.txt");
    PutBytes(program_ / "UserPath.dat", dataRoot.string() + "/\r\n,");
  }
  // Each start gets a log of its own, so two instances can run from the same folder without mixing
  // their output. The xcb setting makes Qt open real X windows even if the environment names
  // another platform.
  std::unique_ptr<Process> Start(const std::string& log) const {
    return std::make_unique<Process>(std::vector<std::string>{(program_ / "Display").string()},
                                     program_ / log,
                                     std::vector<std::string>{"QT_QPA_PLATFORM=xcb"});
  }
  std::string Log(const std::string& log) const { return GetBytes(program_ / log); }

 private:
  fs::path program_;
};

// Top-level windows of the X server by name, in the order the server stacks them.
std::vector<std::string> StackedWindowNames() {
  std::vector<std::string> names;
  // If the pipe cannot be opened or the tool prints nothing, the list is empty and Position gives
  // -1, so callers that wait simply try again.
  FILE* pipe = popen("xwininfo -root -children 2>/dev/null", "r");
  if (pipe == nullptr)
    return names;
  char line[1024];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    const std::string text(line);
    const size_t open = text.find('"');
    // The first quoted text of a line is taken. With quotes at 5 and 11 the name is the 11 - 5 - 1
    // = 5 characters between them; a line without a quote carries npos into close and is skipped.
    const size_t close = open == std::string::npos ? open : text.find('"', open + 1);
    if (close != std::string::npos)
      names.push_back(text.substr(open + 1, close - open - 1));
  }
  pclose(pipe);
  return names;
}

// Gives the index of the first window of that name, or -1 when there is none, so a result of 0 or
// more also means the window exists.
long Position(const std::vector<std::string>& names, const std::string& name) {
  const auto at = std::find(names.begin(), names.end(), name);
  return at == names.end() ? -1 : at - names.begin();
}

// Both are needed: the X server for the windows, the session bus for finding a running instance
// and posting to it. A variable that is set but empty counts as absent.
bool HasDisplay() {
  return !qEnvironmentVariableIsEmpty("DISPLAY") &&
         !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS");
}

class DisplayDesktopTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests need no check of their
  // own.
  void SetUp() override {
    if (!HasDisplay())
      GTEST_SKIP()
          << "needs an X server and a session bus (run under xvfb-run and dbus-run-session)";
    fs::create_directories(temp / "data");
  }
  TempFolder temp;
};

TEST_F(DisplayDesktopTest, ASecondStartRaisesTheFirstAndEnds) {
  if (std::system("command -v xwininfo >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs xwininfo (Debian x11-utils) to read the window stacking";
  DisplayProgram program(temp.path(), temp / "data");
  auto first = program.Start("first.log");
  const QString displayClass = QString::fromLatin1(kDisplayWindowClass);
  // The first instance must own its window class before the second starts; otherwise both could
  // take themselves for the first.
  ASSERT_TRUE(WaitFor([&] { return gui::IsWindowOwned(displayClass); }, 20s))
      << program.Log("first.log");
  ASSERT_TRUE(WaitFor([] { return Position(StackedWindowNames(), "KORVAL Display") >= 0; }, 10s));

  // A window of this test over it.
  QWidget cover;
  cover.setWindowTitle("cover");
  cover.resize(1200, 760);
  cover.show();
  cover.raise();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&cover, 10000));
  // Exposure does not mean the stacking has settled, so the order is read a little later.
  QTest::qWait(200);
  const auto before = StackedWindowNames();
  const long coverBefore = Position(before, "cover");
  // The order before the second start is kept as a reference. The test then needs no assumption
  // about whether the server lists the top window first or last.
  const long displayBefore = Position(before, "KORVAL Display");
  ASSERT_GE(coverBefore, 0);

  auto second = program.Start("second.log");
  // Waiting for the end comes first, so that Stop below meets a process that ended by itself.
  EXPECT_TRUE(WaitFor([&] { return !second->Running(); }, 20s)) << program.Log("second.log");
  EXPECT_EQ(second->Stop(), 0);
  EXPECT_TRUE(first->Running());
  // The first window now stacks on the other side of the cover.
  EXPECT_TRUE(WaitFor(
      [&] {
        // The cover belongs to this process, so its events have to be handled here while the test
        // waits.
        QApplication::processEvents();
        const auto after = StackedWindowNames();
        // True once the relation has flipped. With cover at 0 and display at 1 before, display >
        // cover holds; after the raise they are 1 and 0 and it no longer does.
        return (Position(after, "KORVAL Display") > Position(after, "cover")) !=
               (displayBefore > coverBefore);
      },
      10s));
  // Still one display window.
  const auto after = StackedWindowNames();
  EXPECT_EQ(std::count(after.begin(), after.end(), "KORVAL Display"), 1);
}

// The message goes to a window class separate from the one that marks the display as running. Both
// are used here: the first to ask for the end, the second to see that its name was given up.
TEST_F(DisplayDesktopTest, CloseEndsIt) {
  DisplayProgram program(temp.path(), temp / "data");
  auto display = program.Start("display.log");
  const QString closeClass = QString::fromLatin1(kCloseWindowClass);
  // A message posted before the program owns this class would have no receiver.
  ASSERT_TRUE(WaitFor([&] { return gui::IsWindowOwned(closeClass); }, 20s))
      << program.Log("display.log");
  ASSERT_TRUE(gui::PostWindowMessage(closeClass, QStringLiteral("Close")));
  EXPECT_TRUE(WaitFor([&] { return !display->Running(); }, 10s));
  EXPECT_EQ(display->Stop(), 0);
  EXPECT_FALSE(gui::IsWindowOwned(QString::fromLatin1(kDisplayWindowClass)));
}

// Pixels of a colour (within a small distance) in the picture.
int PixelsLike(const QImage& picture, QColor colour) {
  int count = 0;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const QColor c = picture.pixelColor(x, y);
      // The sum of the three channel differences is compared with 12, and the resulting 0 or 1 is
      // added. A pixel off by 4, 4 and 3 counts; one off by 4 in each channel does not.
      count += std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                   std::abs(c.blue() - colour.blue()) <
               12;
    }
  }
  return count;
}

QImage Grab(QWidget& form) {
  form.show();
  form.raise();
  // An EXPECT, since a fatal assertion cannot be used in a function that returns a value. Callers
  // check the picture with isNull instead.
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&form, 10000));
  // Leaves time for painting after the window is exposed, as the picture is taken from the screen
  // and not from the widget.
  QTest::qWait(300);
  return form.screen()->grabWindow(form.winId()).toImage();
}

void Save(const QImage& picture, const std::string& name) {
  const QString folder = QString::fromLatin1(KORVAL_SCREENSHOTS);
  QDir().mkpath(folder);
  const QString path = folder + "/" + QString::fromStdString(name);
  // A failure here leaves only Save; the calling test goes on but is marked as failed.
  ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
  std::printf("screenshot: %s\n", path.toLocal8Bit().constData());
}

// Runs the device simulator on a scenario, with its files and output in the given folder. The
// constructor does not wait for the devices, so WaitReady must succeed before anything polls them.
class Simulator {
 public:
  Simulator(const fs::path& folder, const std::string& scenario) : folder_(folder) {
    PutBytes(folder / "lab.scn", scenario);
    // The process is built here and not in the initialiser list because the scenario file must
    // exist before the program starts. That is why the member is an optional.
    process_.emplace(
        std::vector<std::string>{KORVAL_UPSSIM, "run", "--scenario", (folder / "lab.scn").string(),
                                 "--log", (folder / "requests.log").string(), "--control",
                                 (folder / "ctl.sock").string(), "--work",
                                 (folder / "sim").string()},
        folder / "upssim.out");
  }
  // Readiness is known only from the text the simulator prints, which is read again from its
  // output file on each try.
  bool WaitReady() {
    return WaitFor([&] { return Output().find("upssim: ready") != std::string::npos; }, 30s);
  }
  std::string Output() const { return GetBytes(folder_ / "upssim.out"); }

 private:
  fs::path folder_;
  std::optional<Process> process_;
};

TEST_F(DisplayDesktopTest, ScreenshotOfTheLiveViewUnderARealKernel) {
  if (!Privileged())
    GTEST_SKIP() << "the simulated cards need root for port 161";
  Simulator sim(temp.path(),
                "device ups1 agent 127.0.1.151\n"
                "device card1 vantrox 127.0.1.152\n"
                "device card2 sagent 127.0.1.153\n");
  ASSERT_TRUE(sim.WaitReady()) << sim.Output();
  KernelProcess kernel(temp.path(), 7151, {"127.0.1.151", "127.0.1.152", "127.0.1.153"},
                       {"Server room", "Lab card", "Office card"});
  // The display learns its groups from this list; without the entry there would be no table for
  // 7151.
  PutBytes(kernel.DataRoot() / "GroupList.txt", "7151\r\n");
  kernel.Start();

  SystemClock clock;
  const DisplayContext context =
      MakeContext(clock, temp / "display/", kernel.DataRoot().string() + "/", ',', 1033);
  TnDisplayform form(context);
  const auto linked = [&] {
    // The form is refreshed by hand on each try, so progress does not depend on its own timer
    // firing during the wait.
    form.Timer1Timer();
    QTableWidget* table = form.Live()->Table(7151);
    // The table may not exist yet or may still lack rows, so this check has to come before the
    // cells are read.
    if (table == nullptr || table->rowCount() != 3)
      return false;
    for (int row = 0; row < 3; ++row) {
      // Both columns matter: a device can already show a state while its identification is still
      // open.
      if (table->item(row, 3)->text() != "on utility" ||
          table->item(row, 2)->text() == "not identified")
        return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitFor(linked, 60s)) << kernel.Log() << sim.Output();
  const QImage picture = Grab(form);
  ASSERT_FALSE(picture.isNull());
  Save(picture, "Display-live.png");
  // Three green state cells.
  EXPECT_GT(PixelsLike(picture, QColor(0x66bb6a)), 3 * 200);
  EXPECT_EQ(form.Live()->Table(7151)->item(0, 0)->text(), "Server room");
  EXPECT_EQ(form.Live()->Table(7151)->item(0, 4)->text(), "230");
}

TEST_F(DisplayDesktopTest, ScreenshotOfAChart) {
  const fs::path data = temp / "data";
  PutBytes(data / "GroupList.txt", "7152\r\n");
  PutBytes(data / "7152/IPList.txt", "192.168.1.20\r\n");
  PutBytes(data / "7152/UPSNameList.txt", "Server room\r\n");
  // Enable=1 is needed even though the day file exists; otherwise the page shows that logging is
  // off.
  PutBytes(data / "7152/192.168.1.20/KORVAL.ini", "[Record]\r\nEnable=1\r\n");
  // A day with a utility failure from 14:00 to 14:40.
  std::string day =
      "Time,Input voltage,Output voltage,Input frequency,Output load,Battery "
      "capacity,Battery temperature\r\n";
  // One sample in five minutes gives 288 rows. The failed span includes 14:00 and excludes 14:40,
  // so eight samples have an input of 0.
  for (int minute = 0; minute < 24 * 60; minute += 5) {
    const bool failed = minute >= 14 * 60 && minute < 14 * 60 + 40;
    const int load = 35 + static_cast<int>(15 * std::sin(minute / 1440.0 * 2 * M_PI - 1.5));
    // The charge falls by one a minute to 65 at 14:35, then climbs from 60 at 14:40 by one in
    // three minutes and is capped at 100 from 16:40 on. The value for minutes before 14:00 is
    // replaced by 100 when the row is printed.
    const int charge = failed ? 100 - (minute - 14 * 60) : std::min(100, 60 + (minute - 880) / 3);
    char line[64];
    std::snprintf(line, sizeof line, "%02d:%02d:00,%d,230,%d,%d,%d,%d\r\n", minute / 60,
                  minute % 60, failed ? 0 : 228 + minute % 7, failed ? 0 : 50, load,
                  minute < 14 * 60 ? 100 : charge, 24 + minute / 240);
    day += line;
  }
  PutBytes(data / "7152/192.168.1.20/1/20240101.CSV", day);

  // The fixed clock makes the page open on the day of the crafted file, whatever the real date is.
  ManualClock clock(45292.5);  // 2024-01-01
  const DisplayContext context =
      MakeContext(clock, temp / "display/", data.string() + "/", ',', 1033);
  TnDisplayform form(context);
  form.Timer1Timer();
  // The chart page must be the visible one, because Grab takes what is on the screen.
  form.Pages()->setCurrentWidget(form.Charts());
  form.Charts()->ShowDay();
  // An empty message means the day was found and read; a missing file or logging switched off
  // would put text here.
  ASSERT_EQ(form.Charts()->Message()->text(), "");
  // Five series from six value columns: the input frequency is not drawn.
  ASSERT_EQ(form.Charts()->Chart()->series().size(), 5);
  const QImage picture = Grab(form);
  ASSERT_FALSE(picture.isNull());
  Save(picture, "Display-chart.png");
}

}  // namespace
}  // namespace korval::display::desktop_testing
