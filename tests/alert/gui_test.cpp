// The shared GUI ground: the handler's error report, the timer that goes on
// after an error, the message box seam and the design scaling.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWidget>
#include <stdexcept>

#include "common/gui/design.h"
#include "common/gui/handler.h"
#include "common/gui/message_box.h"

namespace korval::gui {
namespace {

// The message box keeps its queued answers and its list of shown boxes in static state, so both
// are cleared before and after each test; otherwise one test's boxes would count in the next. The
// application name is set because the error box takes it as its title.
class GuiHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageBox::Reset();
    QApplication::setApplicationName(QStringLiteral("KORVAL PRO Event Message"));
  }
  void TearDown() override { MessageBox::Reset(); }

  QWidget form_;
};

// RunHandler catches what the handler throws, shows it in a critical box and returns false. An
// exception's own text appears unchanged, angle brackets included; the thrown 42 carries no text
// and gives "Unknown error".
TEST_F(GuiHandlerTest, AnErrorEndsTheHandlerInAnErrorBox) {
  struct Case {
    const char* name;
    Handler handler;
    QString message;
  } cases[] = {
      {"std::exception", [] { throw std::runtime_error("Cannot open <LastEvent.Txt>"); },
       QStringLiteral("Cannot open <LastEvent.Txt>")},
      {"anything else", [] { throw 42; }, QStringLiteral("Unknown error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBox::Reset();
    // The answer is queued before the box comes up, so that no person has to press a button.
    MessageBox::SetNextAnswer(QMessageBox::Ok);
    EXPECT_FALSE(RunHandler(&form_, c.handler));
    ASSERT_EQ(MessageBox::Answered().size(), 1);
    const MessageBox::Shown& box = MessageBox::Answered().front();
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.title, QStringLiteral("KORVAL PRO Event Message"));
    EXPECT_EQ(box.text, c.message);
  }
  // A handler that succeeds returns true and adds no box: the count stays at the 1 left by the
  // last case.
  EXPECT_TRUE(RunHandler(&form_, [] {}));
  EXPECT_EQ(MessageBox::Answered().size(), 1);
}

TEST_F(GuiHandlerTest, TheTimerGoesOnAfterATickFailed) {
  int ticks = 0;
  MessageBox::SetNextAnswer(QMessageBox::Ok);
  // One answer for each of the two failing ticks, since a box uses up its answer.
  MessageBox::SetNextAnswer(QMessageBox::Ok);
  // A zero interval fires whenever the loop is idle, so no time has to pass.
  Ticker ticker(
      &form_,
      [&ticks] {
        // Counted before the throw, so failed ticks count too: ticks 1 and 2 fail, and reaching 4
        // proves that the timer outlived both.
        if (++ticks <= 2) {
          throw std::runtime_error("tick failed");
        }
      },
      std::chrono::milliseconds(0));
  ticker.Start();
  // Runs the event loop while it waits, which is what lets the ticker fire.
  EXPECT_TRUE(QTest::qWaitFor([&ticks] { return ticks >= 4; }, 10000));
  ticker.Stop();
  EXPECT_EQ(MessageBox::Answered().size(), 2);
}

TEST_F(GuiHandlerTest, AnswersAreUsedInOrderOncePerBox) {
  MessageBox::SetNextAnswer(QMessageBox::Cancel);
  MessageBox::SetNextAnswer(QMessageBox::Ok);
  const auto buttons = QMessageBox::Ok | QMessageBox::Cancel;
  EXPECT_EQ(MessageBox::Show(&form_, QMessageBox::Question, "Exit?", "Exit?", buttons),
            QMessageBox::Cancel);
  EXPECT_EQ(MessageBox::Show(&form_, QMessageBox::Question, "Exit?", "Really?", buttons),
            QMessageBox::Ok);
  ASSERT_EQ(MessageBox::Answered().size(), 2);
  // The list is in the order shown, so index 1 is the second box with the second answer.
  EXPECT_EQ(MessageBox::Answered()[1].text, QStringLiteral("Really?"));
  EXPECT_EQ(MessageBox::Answered()[1].answer, QMessageBox::Ok);
}

// At 1.5 the halves go up: 89 gives 133.5 and then 134, 25 gives 37.5 and then 38. At 1.25, 21
// gives 26.25 and then 26.
TEST(GuiDesign, ScalingRoundsToTheNearestPixel) {
  EXPECT_EQ(ToScreen(DesignRect{160, 128, 89, 25}, 1.0), QRect(160, 128, 89, 25));
  EXPECT_EQ(ToScreen(DesignRect{160, 128, 89, 25}, 1.5), QRect(240, 192, 134, 38));
  EXPECT_EQ(ToScreen(DesignRect{1, 21, 400, 20}, 1.25), QRect(1, 26, 500, 25));
}

// A name counts as installed despite different case or a suffix in brackets, and the plain family
// name is returned. With neither font present the answer is still Times New Roman.
TEST(GuiDesign, TimesNewRomanElseLiberationSerif) {
  struct Case {
    QStringList installed;
    QString family;
  } cases[] = {
      {{"DejaVu Sans", "Times New Roman", "Liberation Serif"}, "Times New Roman"},
      {{"times new roman [Monotype]", "Liberation Serif"}, "Times New Roman"},
      {{"DejaVu Sans", "Liberation Serif"}, "Liberation Serif"},
      {{"Liberation Serif [1ASC]"}, "Liberation Serif"},
      {{"DejaVu Serif"}, "Times New Roman"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed.join(", ").toStdString());
    EXPECT_EQ(SerifFamily(c.installed), c.family);
  }
}

}  // namespace
}  // namespace korval::gui
