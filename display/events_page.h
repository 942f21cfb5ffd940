// The events page: the newest lines of "LastEvent.Txt" above a group's
// monthly event log, filtered by device and day.
#pragma once

#include <QWidget>

#include "display/context.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QListWidget;
class QTableWidget;

namespace korval::display {

class EventsPage : public QWidget {
  Q_OBJECT

 public:
  explicit EventsPage(const DisplayContext& context, QWidget* parent = nullptr);

  // The tick: the newest events, and the groups and devices offered.
  void Refresh();
  // Reads the chosen month's log again with the chosen filter.
  void ShowLog();

  QListWidget* Newest() const { return newest_; }
  QComboBox* Group() const { return group_; }
  QComboBox* Device() const { return device_; }
  QDateEdit* Day() const { return day_; }
  QCheckBox* WholeMonth() const { return wholeMonth_; }
  QTableWidget* Log() const { return log_; }

 private:
  void FillDevices();

  const DisplayContext& context_;
  QListWidget* newest_ = nullptr;
  QComboBox* group_ = nullptr;
  QComboBox* device_ = nullptr;
  QDateEdit* day_ = nullptr;
  QCheckBox* wholeMonth_ = nullptr;
  QTableWidget* log_ = nullptr;
};

// The items of a combo box as its data strings, to keep a choice across a refill.
void SetComboItems(QComboBox* box, const QStringList& texts, const QStringList& data);
// The day number of a calendar date of a date editor.
int32_t DayOf(const QDate& date);
QDate DateOf(int32_t day);

}  // namespace korval::display
