// Modal message boxes of the windowed programs. Every box goes through here so
// that a test can answer it in advance instead of blocking on it.
#pragma once

#include <QList>
#include <QMessageBox>
#include <QString>

class QWidget;

namespace korval::gui {

class MessageBox {
 public:
  using Button = QMessageBox::StandardButton;

  struct Shown {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    Button answer = QMessageBox::NoButton;
  };

  // Shows a modal box and returns the button pressed. The text is plain text:
  // messages quote names from files and command lines, which must not render
  // as markup.
  static Button Show(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                     const QString& text, QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                     Button defaultButton = QMessageBox::NoButton);
  static Button Critical(QWidget* parent, const QString& title, const QString& text);
  static Button Information(QWidget* parent, const QString& title, const QString& text);

  // For tests: the next box is not shown but answered at once with `answer`.
  // Each call answers one more box, in order; a box with no answer waiting is
  // shown for real.
  static void SetNextAnswer(Button answer);
  // The boxes answered through SetNextAnswer, oldest first.
  static const QList<Shown>& Answered();
  // Forgets the answered boxes and any answers still waiting.
  static void Reset();
};

}  // namespace korval::gui
