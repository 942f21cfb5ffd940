/*
 * Puts up modal message boxes, or answers them from a queue filled beforehand; both the queue and
 * the record of answered boxes are shared by the whole process until they are reset.
 */
#include "common/gui/message_box.h"

#include <QQueue>

namespace korval::gui {
namespace {

QQueue<MessageBox::Button>& PendingAnswers() {
  static QQueue<MessageBox::Button> answers;
  return answers;
}

QList<MessageBox::Shown>& AnsweredBoxes() {
  static QList<MessageBox::Shown> boxes;
  return boxes;
}

}  // namespace

MessageBox::Button MessageBox::Show(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                    const QString& text, QMessageBox::StandardButtons buttons,
                                    Button defaultButton) {
  // The queue is looked at before any widget is built. The answer is returned as it stands,
  // without a check that it is among the buttons, and only boxes answered this way are recorded.
  if (!PendingAnswers().isEmpty()) {
    const Button answer = PendingAnswers().dequeue();
    AnsweredBoxes().append({icon, title, text, answer});
    return answer;
  }
  QMessageBox box(icon, title, text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  if (defaultButton != QMessageBox::NoButton) {
    box.setDefaultButton(defaultButton);
  }
  // With standard buttons, exec() returns the pressed button's value as an int.
  return static_cast<Button>(box.exec());
}

MessageBox::Button MessageBox::Critical(QWidget* parent, const QString& title,
                                        const QString& text) {
  return Show(parent, QMessageBox::Critical, title, text);
}

MessageBox::Button MessageBox::Information(QWidget* parent, const QString& title,
                                           const QString& text) {
  return Show(parent, QMessageBox::Information, title, text);
}

void MessageBox::SetNextAnswer(Button answer) {
  PendingAnswers().enqueue(answer);
}

const QList<MessageBox::Shown>& MessageBox::Answered() {
  return AnsweredBoxes();
}

void MessageBox::Reset() {
  PendingAnswers().clear();
  AnsweredBoxes().clear();
}

}  // namespace korval::gui
