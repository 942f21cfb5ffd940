#include "alert/alert_form.h"

#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <algorithm>
#include <charconv>

#include "common/gui/design.h"

namespace korval::alert {
namespace {

using gui::DesignRect;

constexpr int kDesignFontPixels = 16;
constexpr DesignRect kLine1{1, 21, 400, 20};
constexpr DesignRect kLine2{0, 57, 400, 20};
constexpr DesignRect kLine3{0, 91, 400, 20};
constexpr DesignRect kSpacer{8, 0, 305, 23};
constexpr DesignRect kButton{160, 128, 89, 25};
constexpr DesignRect kElements[] = {kLine1, kLine2, kLine3, kSpacer, kButton};
constexpr int kLeft = 300;
constexpr int kTop = 132;

// The form sizes itself to its contents: the client area reaches the right and
// bottom edges of the furthest elements.
QSize ContentSize(double scale) {
  QRect bounds;
  for (const DesignRect& element : kElements) {
    bounds = bounds.united(gui::ToScreen(element, scale));
  }
  return QSize(bounds.right() + 1, bounds.bottom() + 1);
}

QLabel* MakeLine(QWidget* form, const DesignRect& place, const QString& text, double scale) {
  auto* label = new QLabel(form);
  // Names and event texts come from outside; markup in them is shown as typed.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  label->setFont(gui::DesignFont(kDesignFontPixels, scale));
  label->setFocusPolicy(Qt::NoFocus);
  label->setGeometry(gui::ToScreen(place, scale));
  return label;
}

}  // namespace

int32_t ParseTimeOut(std::string_view text) {
  // from_chars takes a leading "-" but not "+"; a "+" must be followed by a
  // digit so that "+-5" stays invalid.
  if (text.size() > 1 && text.front() == '+' && text[1] >= '0' && text[1] <= '9') {
    text.remove_prefix(1);
  }
  int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
  if (error != std::errc() || stop != end) {
    return kDefaultTimeOut;
  }
  return value;
}

QString ReplaceTildes(QString text) {
  return text.replace(QLatin1Char('~'), QLatin1Char(' '));
}

std::optional<AlertContent> ReadArguments(const std::vector<std::string>& arguments,
                                          const QString& startTime) {
  if (arguments.size() != 3) {
    return std::nullopt;
  }
  AlertContent content;
  content.line1 = ReplaceTildes(startTime);
  content.line2 = ReplaceTildes(QString::fromLocal8Bit(arguments[0]));
  content.line3 = ReplaceTildes(QString::fromLocal8Bit(arguments[1]));
  content.timeOut = ParseTimeOut(arguments[2]);
  return content;
}

TnAlertPop::TnAlertPop(const AlertContent& content, QWidget* parent)
    : QWidget(parent), content_(content) {
  FormCreate();
}

void TnAlertPop::FormCreate() {
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::CustomizeWindowHint);
  setWindowTitle(QString::fromLatin1(kCaption));
  setWindowIcon(style()->standardIcon(QStyle::SP_MessageBoxInformation));
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);
  setAutoFillBackground(true);

  const double scale = gui::DesignScale(*this);
  label1_ = MakeLine(this, kLine1, content_.line1, scale);
  label2_ = MakeLine(this, kLine2, content_.line2, scale);
  label3_ = MakeLine(this, kLine3, content_.line3, scale);
  label4_ = new QLabel(this);
  label4_->setFocusPolicy(Qt::NoFocus);
  label4_->setGeometry(gui::ToScreen(kSpacer, scale));

  button1_ = new QPushButton(QStringLiteral("OK"), this);
  button1_->setFont(gui::DesignFont(kDesignFontPixels, scale));
  button1_->setGeometry(gui::ToScreen(kButton, scale));
  // Enter on the focused button presses it, as on the platform it came from.
  button1_->setAutoDefault(true);
  connect(button1_, &QPushButton::clicked, this, [this] { Button1Click(); });

  setFixedSize(ContentSize(scale));
  move(kLeft, kTop);
  // Created minimised; the first tick brings it up.
  setWindowState(Qt::WindowMinimized);
}

void TnAlertPop::Timer1Timer() {
  if (!firstTick_) {
    showNormal();
    raise();
    activateWindow();
    firstTick_ = true;
  }
  ++tickCount_;
  // A negative time-out is a huge unsigned one, so such a window stays until
  // the user closes it.
  if (tickCount_ > static_cast<uint32_t>(content_.timeOut)) {
    close();
  }
}

void TnAlertPop::Button1Click() {
  close();
}

}  // namespace korval::alert
