// The event message window: three centred lines (start time, UPS name, event
// text) and an OK button. It comes up at the first tick of its timer and
// closes itself when the tick counter passes the time-out.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QLabel;
class QPushButton;

namespace korval::alert {

inline constexpr char kCaption[] = "KORVAL Manager Event Message";
inline constexpr char kApplicationTitle[] = "KORVAL PRO Event Message";
inline constexpr int32_t kDefaultTimeOut = 10;

// What the window shows and how long it stays.
struct AlertContent {
  QString line1;  // the start time
  QString line2;  // the UPS name
  QString line3;  // the event text
  int32_t timeOut = kDefaultTimeOut;
};

// A decimal integer (an optional sign and digits, nothing else) that fits in
// 32 bits; anything else counts as kDefaultTimeOut.
int32_t ParseTimeOut(std::string_view text);
// The command line cannot carry blanks inside one argument, so its callers
// write "~" for them.
QString ReplaceTildes(QString text);
// The content for the arguments after the program name; nothing unless there
// are exactly three (UPS name, event text, time-out).
std::optional<AlertContent> ReadArguments(const std::vector<std::string>& arguments,
                                          const QString& startTime);

class TnAlertPop : public QWidget {
  Q_OBJECT

 public:
  explicit TnAlertPop(const AlertContent& content, QWidget* parent = nullptr);

  // One tick of the 1000 ms timer.
  void Timer1Timer();
  // The OK button.
  void Button1Click();

  QLabel* Label1() const { return label1_; }
  QLabel* Label2() const { return label2_; }
  QLabel* Label3() const { return label3_; }
  QPushButton* Button1() const { return button1_; }
  uint32_t TickCount() const { return tickCount_; }

 private:
  void FormCreate();

  AlertContent content_;
  uint32_t tickCount_ = 0;
  bool firstTick_ = false;
  QLabel* label1_ = nullptr;
  QLabel* label2_ = nullptr;
  QLabel* label3_ = nullptr;
  QLabel* label4_ = nullptr;
  QPushButton* button1_ = nullptr;
};

}  // namespace korval::alert
