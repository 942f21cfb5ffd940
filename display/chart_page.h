// The charts page: a device's daily data log over a chosen day.
#pragma once

#include <QWidget>

#include "display/chart_data.h"
#include "display/context.h"

class QChart;
class QChartView;
class QComboBox;
class QDateEdit;
class QLabel;

namespace korval::display {

// Fills chart with one line series per measured value of log, named by the
// kernel's column titles (Dat11, Dat12, Dat16, Dat15, Dat14), over the hours
// of the day.
void FillChart(QChart* chart, const DayLog& log, const DisplayTexts& texts);

class ChartPage : public QWidget {
  Q_OBJECT

 public:
  explicit ChartPage(const DisplayContext& context, QWidget* parent = nullptr);

  // The groups and devices offered.
  void Refresh();
  // Draws the chosen device's day.
  void ShowDay();

  QComboBox* Group() const { return group_; }
  QComboBox* Device() const { return device_; }
  QDateEdit* Day() const { return day_; }
  QLabel* Message() const { return message_; }
  QChart* Chart() const;
  QChartView* View() const { return view_; }

 private:
  void FillDevices();

  const DisplayContext& context_;
  QComboBox* group_ = nullptr;
  QComboBox* device_ = nullptr;
  QDateEdit* day_ = nullptr;
  QLabel* message_ = nullptr;
  QChartView* view_ = nullptr;
};

}  // namespace korval::display
