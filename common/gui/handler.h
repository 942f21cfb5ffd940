// The handler pattern of the windowed programs: work runs in handlers (start-up,
// a tick of the 1000 ms timer, a button), and an error raised inside one ends
// that handler only. Its message goes to the framework's error box and the
// program goes on; the next tick starts afresh.
#pragma once

#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>

class QWidget;

namespace korval::gui {

using Handler = std::function<void()>;

// Runs `handler`; an exception that escapes it is shown in the error box over
// `form`. Returns false when the handler ended with an error.
bool RunHandler(QWidget* form, const Handler& handler);

// The error box: an error icon, the application's display name as caption and
// the message as plain text.
void ShowHandlerError(QWidget* form, const QString& message);

// A form's once-a-second timer (Timer1 and its Timer1Timer handler). Ticks go
// on while an error box of an earlier tick is still open, as the framework's
// timers do.
class Ticker {
 public:
  static constexpr std::chrono::milliseconds kInterval{1000};

  // The timer and the handler belong to `form` and go with it, so a tick never
  // outlives the form it works on.
  Ticker(QWidget* form, Handler handler, std::chrono::milliseconds interval = kInterval);

  void Start();
  void Stop();
  bool IsActive() const;

 private:
  QPointer<QTimer> timer_;
};

}  // namespace korval::gui
