/*
 * Runs a program's work inside a catch-all, directly or on each timer tick, so that a failure ends
 * in an error box and a false result.
 */
#include "common/gui/handler.h"

#include <QApplication>
#include <QWidget>
#include <exception>

#include "common/gui/message_box.h"

namespace korval::gui {

bool RunHandler(QWidget* form, const Handler& handler) {
  // Nothing may escape into Qt's event loop: an exception thrown through it
  // ends the program.
  try {
    handler();
    return true;
  } catch (const std::exception& error) {
    ShowHandlerError(form, QString::fromLocal8Bit(error.what()));
  } catch (...) {
    ShowHandlerError(form, QStringLiteral("Unknown error"));
  }
  return false;
}

void ShowHandlerError(QWidget* form, const QString& message) {
  MessageBox::Critical(form, QApplication::applicationDisplayName(), message);
}

Ticker::Ticker(QWidget* form, Handler handler, std::chrono::milliseconds interval)
    : timer_(new QTimer(form)) {
  timer_->setInterval(interval);
  // The timer is the connection's context and a child of the form, so deleting the form ends the
  // connection before the captured raw pointer could dangle.
  QObject::connect(timer_, &QTimer::timeout, timer_,
                   [form, handler = std::move(handler)] { RunHandler(form, handler); });
}

void Ticker::Start() {
  // The QPointer turns null once the form has deleted the timer.
  if (timer_) {
    timer_->start();
  }
}

void Ticker::Stop() {
  if (timer_) {
    timer_->stop();
  }
}

bool Ticker::IsActive() const {
  return timer_ && timer_->isActive();
}

}  // namespace korval::gui
