/*
 * Draws the chosen device's values over one day and keeps the choice lists current. A change of
 * group refills the devices and redraws; a change of device or day only redraws. ShowDay reads the
 * log afresh on each call, sets the message from its state and passes it to FillChart, which
 * rebuilds series and axes from nothing. Refresh updates both lists and calls ShowDay itself only
 * when the selection came out different.
 */
#include "display/chart_page.h"

#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineSeries>
#include <QVBoxLayout>
#include <QValueAxis>

#include "common/model/operator_text.h"
#include "display/events_page.h"
#include "display/setup_actions.h"

namespace korval::display {
namespace {

// Indexed by ChartSeries, as is the fallback table below, so both must follow that enum's order;
// the key numbers therefore do not ascend.
constexpr const char* kSeriesKeys[kSeriesCount] = {"Dat11", "Dat12", "Dat16", "Dat15", "Dat14"};
constexpr const char* kSeriesFallback[kSeriesCount] = {"Input voltage", "Output voltage",
                                                       "Output load %", "Battery capacity %",
                                                       "Battery temperature"};

}  // namespace

void FillChart(QChart* chart, const DayLog& log, const DisplayTexts& texts) {
  chart->removeAllSeries();
  // A removed axis is the caller's again.
  for (QAbstractAxis* axis : chart->axes()) {
    chart->removeAxis(axis);
    delete axis;
  }
  auto* hours = new QValueAxis;
  hours->setRange(0, 24);
  // The ticks include both ends: 9 ticks make 8 steps of 3 hours.
  hours->setTickCount(9);
  hours->setLabelFormat(QStringLiteral("%d h"));
  auto* values = new QValueAxis;
  // Starting at 100 gives an empty log a usable axis and keeps low percentages from filling the
  // height. A peak of 230 gives 230 * 1.1 = 253, which applyNiceNumbers then rounds to even steps.
  double top = 100;
  for (const auto& series : log.series) {
    for (const ChartPoint& point : series)
      top = std::max(top, point.value);
  }
  values->setRange(0, top * 1.1);
  values->applyNiceNumbers();
  values->setLabelFormat(QStringLiteral("%d"));
  chart->addAxis(hours, Qt::AlignBottom);
  chart->addAxis(values, Qt::AlignLeft);
  for (size_t s = 0; s < kSeriesCount; ++s) {
    auto* line = new QLineSeries;
    QString name = QString::fromStdString(texts.file().Get(kSeriesKeys[s]));
    line->setName(name.isEmpty() ? QString::fromLatin1(kSeriesFallback[s]) : name);
    for (const ChartPoint& point : log.series[s])
      line->append(point.secondOfDay / 3600.0, point.value);
    // The series must belong to the chart before an axis can be attached to it, and the chart owns
    // it from here on.
    chart->addSeries(line);
    line->attachAxis(hours);
    line->attachAxis(values);
  }
}

// Only a reference to context is kept, and the slots read it later, so it must outlive the page.
ChartPage::ChartPage(const DisplayContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
  auto* layout = new QVBoxLayout(this);
  auto* choice = new QHBoxLayout;
  group_ = new QComboBox(this);
  device_ = new QComboBox(this);
  day_ = new QDateEdit(DateOf(static_cast<int32_t>(context_.clock.Now())), this);
  day_->setCalendarPopup(true);
  day_->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  choice->addWidget(new QLabel(context_.Text("Dsp51"), this));
  choice->addWidget(group_);
  choice->addWidget(new QLabel(context_.Text("Dsp52"), this));
  choice->addWidget(device_, 1);
  choice->addWidget(new QLabel(context_.Text("Dsp53"), this));
  choice->addWidget(day_);
  layout->addLayout(choice);
  message_ = new QLabel(this);
  message_->setTextFormat(Qt::PlainText);
  layout->addWidget(message_);
  view_ = new QChartView(new QChart, this);
  view_->setRenderHint(QPainter::Antialiasing);
  layout->addWidget(view_, 1);

  // Connected after the widgets are set up, so that building the page does not draw. The devices
  // are refilled first because ShowDay reads the device selection.
  connect(group_, &QComboBox::currentIndexChanged, this, [this] {
    FillDevices();
    ShowDay();
  });
  connect(device_, &QComboBox::currentIndexChanged, this, [this] { ShowDay(); });
  connect(day_, &QDateEdit::dateChanged, this, [this] { ShowDay(); });
}

QChart* ChartPage::Chart() const {
  return view_->chart();
}

void ChartPage::Refresh() {
  QStringList texts;
  for (uint16_t port : ReadGroups(context_.dataRoot))
    texts << QString::number(port);
  // Remembered before the lists are replaced, for the comparison at the end; with nothing selected
  // the data reads as an empty string.
  const QString group = group_->currentData().toString();
  const QString device = device_->currentData().toString();
  SetComboItems(group_, texts, texts);
  // The device list of the group may have been edited meanwhile.
  FillDevices();
  if (group_->currentData().toString() != group || device_->currentData().toString() != device)
    ShowDay();
}

void ChartPage::FillDevices() {
  QStringList texts;
  QStringList data;
  if (group_->currentIndex() >= 0) {
    const auto port = static_cast<uint16_t>(group_->currentData().toUInt());
    for (const DeviceEntry& device : ReadDevices(context_.GroupFolder(port))) {
      // The address becomes the item's data and later a folder name in the log's path, so entries
      // without a dotted IPv4 address are not offered.
      if (!IsDottedIPv4(device.address))
        continue;
      texts << QString::fromStdString(Printable(device.name + " (" + device.address + ")"));
      data << QString::fromStdString(device.address);
    }
  }
  SetComboItems(device_, texts, data);
}

void ChartPage::ShowDay() {
  DayLog log;
  // Without a group or a device the log stays empty, and FillChart below still runs to clear the
  // previous curves.
  if (group_->currentIndex() < 0 || device_->currentIndex() < 0) {
    message_->setText(context_.Text("Dsp62"));
  } else {
    const auto port = static_cast<uint16_t>(group_->currentData().toUInt());
    log = ReadDayLog(context_.GroupFolder(port), device_->currentData().toString().toStdString(),
                     DayOf(day_->date()), context_.listSeparator);
    switch (log.state) {
      case DayLog::State::LoggingOff:
        message_->setText(context_.Text("Dsp60"));
        break;
      case DayLog::State::NoFile:
        message_->setText(context_.Text("Dsp61"));
        break;
      case DayLog::State::Read:
        // A day recorded before logging went off is drawn, together with the same notice that
        // LoggingOff shows.
        message_->setText(log.loggingOn ? QString() : context_.Text("Dsp60"));
        break;
    }
  }
  FillChart(Chart(), log, context_.texts);
}

}  // namespace korval::display
