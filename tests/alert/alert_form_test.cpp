/*
 * Drives the event message window without waiting for real seconds: the tests build its content
 * through ReadArguments or by hand, call Timer1Timer themselves and look at the widgets
 * afterwards. The closing tests go through EndsTheProgram, which runs the real application loop,
 * so they check that closing the window ends the program and not just that the window is hidden.
 * Layout and font sizes are given in design pixels and converted by Scaled, so the expected values
 * follow the screen's resolution.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <cmath>
#include <functional>

#include "alert/alert_form.h"

namespace korval::alert {
namespace {

AlertContent Content(const char* timeOut, const char* name = "UPS1",
                     const char* event = "Power~failure") {
  // The texts take the same way as on the command line, with a fixed time of day in place of the
  // clock.
  auto content = ReadArguments({name, event, timeOut}, QStringLiteral("14:03:27"));
  EXPECT_TRUE(content.has_value());
  // If the arguments were refused, the check above has already failed the test; empty content lets
  // it run on without reading an empty optional.
  return content.value_or(AlertContent{});
}

// Ticks the shown form until it closes; the tick that closed it, or 0 when it
// is still open after `limit` ticks.
uint32_t TicksUntilClosed(TnAlertPop& form, uint32_t limit) {
  // Showing the form comes first, since a form that was never shown is not visible and would count
  // as closed at tick 1.
  form.show();
  for (uint32_t tick = 1; tick <= limit; ++tick) {
    form.Timer1Timer();
    if (!form.isVisible()) {
      return tick;
    }
  }
  return 0;
}

// Runs `act` inside the application's event loop, as the program runs its
// ticks; true when the loop then ended because the form closed.
bool EndsTheProgram(const QWidget& form, const std::function<void()>& act) {
  // Exit code 1 stands for "the loop did not end by itself". The timer is local, so it dies with
  // this call and cannot end the loop of a later case.
  QTimer noQuit;
  noQuit.setSingleShot(true);
  QObject::connect(&noQuit, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  // Queued with no delay so that act runs once exec() is under way; an exit or a close before that
  // would not end the loop.
  QTimer::singleShot(0, qApp, [&] {
    act();
    if (form.isVisible()) {
      QCoreApplication::exit(1);
    } else {
      // With the form closed, Qt should quit the loop with code 0. If it does not, this ends the
      // wait after 5 seconds and the result is false.
      noQuit.start(5000);
    }
  });
  return QApplication::exec() == 0;
}

int Scaled(const QWidget& form, int designPixels) {
  // 96 dpi is the design's scale of 1. At 144 dpi a width of 89 becomes 133.5, which lround takes
  // to 134.
  return static_cast<int>(std::lround(designPixels * form.logicalDpiY() / 96.0));
}

TEST(AlertTimeOut, OnlyAWholeDecimalIntegerCounts) {
  struct Case {
    const char* text;
    // The lowest value is written below as -2147483647 - 1 because 2147483648 does not fit an int
    // before the minus is applied. One step beyond either end of the range gives the default 10.
    int32_t timeOut;
  } cases[] = {
      {"10", 10},
      {"0", 0},
      {"-5", -5},
      {"+7", 7},
      {"-0", 0},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"abc", 10},
      {"", 10},
      {"-", 10},
      {"+", 10},
      {"+-5", 10},
      {" 5", 10},
      {"5 ", 10},
      {"12abc", 10},
      {"1.5", 10},
      {"0x10", 10},
      {"2147483648", 10},
      {"-2147483649", 10},
      {"99999999999999999999", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTimeOut(c.text), c.timeOut);
  }
}

TEST(AlertArguments, ExactlyThreeWithTildesAsBlanksOnAllLines) {
  // Each tilde becomes one blank, so the two in "Power~~failure" leave two blanks, and the time
  // text is treated like the other lines.
  const auto content =
      ReadArguments({"Server~room~UPS", "Power~~failure", "abc"}, QStringLiteral("2~03~27~PM"));
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->line1, QStringLiteral("2 03 27 PM"));
  EXPECT_EQ(content->line2, QStringLiteral("Server room UPS"));
  EXPECT_EQ(content->line3, QStringLiteral("Power  failure"));
  EXPECT_EQ(content->timeOut, 10);

  EXPECT_FALSE(ReadArguments({"UPS1", "Power~failure"}, QString()).has_value());
  EXPECT_FALSE(ReadArguments({"UPS1", "Power~failure", "10", "x"}, QString()).has_value());

  TnAlertPop form(*content);
  EXPECT_EQ(form.Label1()->text(), content->line1);
  EXPECT_EQ(form.Label2()->text(), content->line2);
  EXPECT_EQ(form.Label3()->text(), content->line3);
}

// A time-out of n closes at tick n + 1: 3 at the fourth tick, 0 at the first. A negative one keeps
// the window open.
TEST(AlertClosing, ClosesAtTheTickAfterTheTimeOut) {
  struct Case {
    const char* timeOut;
    uint32_t closingTick;  // 0: still open after 1000 ticks
  } cases[] = {{"10", 11}, {"abc", 11}, {"3", 4}, {"0", 1}, {"-5", 0}, {"-1", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeOut);
    TnAlertPop form(Content(c.timeOut));
    uint32_t closingTick = 0;
    // All the ticks run inside one callback of the loop, so 1000 of them take no 1000 seconds. For
    // the negative cases the form is still visible afterwards and the loop ends with code 1.
    const bool ended = EndsTheProgram(form, [&] { closingTick = TicksUntilClosed(form, 1000); });
    EXPECT_EQ(closingTick, c.closingTick);
    EXPECT_EQ(ended, c.closingTick != 0);
  }
}

TEST(AlertClosing, ComesUpFromMinimisedAtTheFirstTick) {
  TnAlertPop form(Content("5"));
  form.show();
  EXPECT_TRUE(form.isMinimized());
  form.Timer1Timer();
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(form.isMinimized());
  EXPECT_EQ(form.pos(), QPoint(300, 132));
}

// The time-out -5 rules out a close by the timer, so only the act under test can end the loop.
TEST(AlertClosing, OkAndTheCloseBoxCloseAtOnce) {
  struct Case {
    const char* name;
    std::function<void(TnAlertPop&)> act;
  } cases[] = {
      {"OK clicked", [](TnAlertPop& f) { QTest::mouseClick(f.Button1(), Qt::LeftButton); }},
      {"Enter on OK", [](TnAlertPop& f) { QTest::keyClick(f.Button1(), Qt::Key_Return); }},
      {"close box",
       [](TnAlertPop& f) {
         // What the window system delivers when the close box is pressed.
         QCloseEvent closing;
         // Sent to the window handle rather than to the form, so the event passes through Qt's own
         // window before it reaches the widget. The handle exists because the form has been shown
         // by then.
         QApplication::sendEvent(f.windowHandle(), &closing);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TnAlertPop form(Content("-5"));
    EXPECT_TRUE(EndsTheProgram(form, [&] {
      // Two ticks bring the window up from minimised before it is clicked; 0 means that it is
      // still open.
      EXPECT_EQ(TicksUntilClosed(form, 2), 0u);
      c.act(form);
    }));
    EXPECT_FALSE(form.isVisible());
  }
}

TEST(AlertLook, CaptionFlagsBackgroundAndLayout) {
  // The overlong name shows that the text does not widen its line or the form.
  TnAlertPop form(Content("-5", "A UPS name far too long for the four hundred pixels of its line"));
  EXPECT_EQ(form.windowTitle(), QStringLiteral("KORVAL Manager Event Message"));
  const Qt::WindowFlags flags = form.windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));

  struct Place {
    const char* name;
    QWidget* widget;
    QRect design;
  } places[] = {
      {"line 1", form.Label1(), {1, 21, 400, 20}},
      {"line 2", form.Label2(), {0, 57, 400, 20}},
      {"line 3", form.Label3(), {0, 91, 400, 20}},
      {"OK", form.Button1(), {160, 128, 89, 25}},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.name);
    const QRect& d = p.design;
    // Position and size are each rounded on their own, so the expected rectangle must be built
    // from four separate conversions.
    EXPECT_EQ(p.widget->geometry(), QRect(Scaled(form, d.x()), Scaled(form, d.y()),
                                          Scaled(form, d.width()), Scaled(form, d.height())));
  }
  EXPECT_EQ(form.size(), QSize(Scaled(form, 401), Scaled(form, 153)));

  form.show();
  // The first tick takes the form out of its minimised state before the picture is taken.
  form.Timer1Timer();
  const QImage picture = form.grab().toImage();
  // No label or button covers these two corners, so they show the form's own background.
  EXPECT_EQ(picture.pixelColor(0, 0), QColor(Qt::white));
  EXPECT_EQ(picture.pixelColor(picture.width() - 1, picture.height() - 1), QColor(Qt::white));
}

TEST(AlertLook, SerifSixteenPixelsInLinesAndButton) {
  TnAlertPop form(Content("-5"));
  for (QWidget* widget :
       {static_cast<QWidget*>(form.Label1()), static_cast<QWidget*>(form.Label2()),
        static_cast<QWidget*>(form.Label3()), static_cast<QWidget*>(form.Button1())}) {
    SCOPED_TRACE(widget->metaObject()->className());
    EXPECT_EQ(widget->font().pixelSize(), Scaled(form, 16));
    // QFontInfo names the font really used after matching, which can differ from the family the
    // widget asked for.
    const QString used = QFontInfo(widget->font()).family();
    EXPECT_TRUE(used == QStringLiteral("Times New Roman") ||
                used == QStringLiteral("Liberation Serif"))
        << used.toStdString();
  }
}

TEST(AlertLook, MarkupInTheTextsIsShownAsTyped) {
  // Filled in directly, so the texts reach the form without passing through ReadArguments.
  const AlertContent content{QStringLiteral("<i>t</i>"), QStringLiteral("<b>x</b>"),
                             QStringLiteral("a &amp; <br>b"), -5};
  TnAlertPop form(content);
  for (QLabel* line : {form.Label1(), form.Label2(), form.Label3()}) {
    SCOPED_TRACE(line->text().toStdString());
    // Rendered as markup, "<b>x</b>" would need the width of one bold "x".
    EXPECT_GE(line->sizeHint().width(), line->fontMetrics().horizontalAdvance(line->text()));
    EXPECT_EQ(line->textFormat(), Qt::PlainText);
  }
}

TEST(AlertLook, OnlyTheButtonTakesTheFocus) {
  TnAlertPop form(Content("-5"));
  const auto children = form.findChildren<QWidget*>();
  // Without children the loop would check nothing and the test would pass.
  ASSERT_FALSE(children.isEmpty());
  for (QWidget* child : children) {
    SCOPED_TRACE(child->metaObject()->className());
    if (child == form.Button1()) {
      // Tests the Tab bit alone, as a button's policy may hold other bits such as focus by click.
      EXPECT_TRUE(child->focusPolicy() & Qt::TabFocus);
    } else {
      EXPECT_EQ(child->focusPolicy(), Qt::NoFocus);
    }
  }
}

}  // namespace
}  // namespace korval::alert
