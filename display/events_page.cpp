#include "display/events_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "common/model/operator_text.h"
#include "display/event_view.h"
#include "display/setup_actions.h"

namespace korval::display {

// texts and data run in parallel and must have the same length, since data is indexed by the
// positions of texts.
void SetComboItems(QComboBox* box, const QStringList& texts, const QStringList& data) {
  QStringList current;
  // Data and text are joined with a NUL between them, so the pairs "a", "bc" and "ab", "c" stay
  // different.
  for (int i = 0; i < box->count(); ++i)
    current << box->itemData(i).toString() + QChar(0) + box->itemText(i);
  QStringList wanted;
  for (int i = 0; i < texts.size(); ++i)
    wanted << data[i] + QChar(0) + texts[i];
  // An unchanged list leaves the box untouched, which matters because this runs at every tick.
  if (current == wanted)
    return;
  // The choice is kept by its data, not its position: if "5001" is chosen and "5000" is inserted
  // before it, the index moves from 0 to 1 and "5001" stays chosen.
  const QString chosen = box->currentData().toString();
  const QSignalBlocker quiet(box);
  box->clear();
  for (int i = 0; i < texts.size(); ++i)
    box->addItem(texts[i], data[i]);
  const int again = box->findData(chosen);
  // A choice that has gone falls back to the first item. An empty box keeps index -1, which
  // FillDevices and ShowLog test for.
  box->setCurrentIndex(again >= 0 ? again : 0);
}

int32_t DayOf(const QDate& date) {
  return DayNumber(date.year(), date.month(), date.day());
}

QDate DateOf(int32_t day) {
  const LocalTime t = ToLocalTime(static_cast<DateTime>(day));
  return QDate(t.year, t.month, t.day);
}

EventsPage::EventsPage(const DisplayContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(context_.Text("Dsp50"), this));
  newest_ = new QListWidget(this);
  newest_->setMaximumHeight(90);
  layout->addWidget(newest_);

  auto* filters = new QHBoxLayout;
  group_ = new QComboBox(this);
  device_ = new QComboBox(this);
  // The cast drops the time of day: 45000.75 becomes day 45000.
  day_ = new QDateEdit(DateOf(static_cast<int32_t>(context_.clock.Now())), this);
  day_->setCalendarPopup(true);
  day_->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  wholeMonth_ = new QCheckBox(context_.Text("Dsp55"), this);
  filters->addWidget(new QLabel(context_.Text("Dsp51"), this));
  filters->addWidget(group_);
  filters->addWidget(new QLabel(context_.Text("Dsp52"), this));
  filters->addWidget(device_, 1);
  filters->addWidget(new QLabel(context_.Text("Dsp53"), this));
  filters->addWidget(day_);
  filters->addWidget(wholeMonth_);
  layout->addLayout(filters);

  log_ = new QTableWidget(0, 3, this);
  log_->setHorizontalHeaderLabels(
      {context_.Text("Dsp52"), context_.Text("Dsp56"), context_.Text("Dsp57")});
  log_->verticalHeader()->setVisible(false);
  log_->horizontalHeader()->setStretchLastSection(true);
  log_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  layout->addWidget(log_, 1);

  // Connected last, because the handlers use device_, day_, wholeMonth_ and log_, which must exist
  // by then.
  connect(group_, &QComboBox::currentIndexChanged, this, [this] {
    FillDevices();
    ShowLog();
  });
  connect(device_, &QComboBox::currentIndexChanged, this, [this] { ShowLog(); });
  connect(day_, &QDateEdit::dateChanged, this, [this] { ShowLog(); });
  connect(wholeMonth_, &QCheckBox::toggled, this, [this] { ShowLog(); });
}

void EventsPage::Refresh() {
  QStringList newest;
  for (const std::string& line : ReadLastEvents(context_.dataRoot))
    newest << QString::fromStdString(Printable(line));
  // Compared in the printable form the list holds. Without a difference the list is not refilled,
  // so its scroll position and selection survive the tick.
  QStringList shown;
  for (int i = 0; i < newest_->count(); ++i)
    shown << newest_->item(i)->text();
  const bool newEvents = shown != newest;
  if (newEvents) {
    newest_->clear();
    newest_->addItems(newest);
  }
  QStringList texts;
  QStringList data;
  for (uint16_t port : ReadGroups(context_.dataRoot)) {
    texts << QString::number(port);
    data << QString::number(port);
  }
  // Read before the refills, which may move the choice without a signal; the comparison below then
  // finds the change.
  const QString group = group_->currentData().toString();
  const QString device = device_->currentData().toString();
  SetComboItems(group_, texts, data);
  // The device list of the group may have been edited meanwhile.
  FillDevices();
  // The monthly log itself is not checked for changes; a change in the newest events stands in for
  // that. On the first filled refresh the group goes from empty to a port, which loads the log.
  if (newEvents || group_->currentData().toString() != group ||
      device_->currentData().toString() != device)
    ShowLog();
}

void EventsPage::FillDevices() {
  // The first entry has empty data, which ShowLog passes on as the empty device filter, meaning
  // every device.
  QStringList texts{context_.Text("Dsp54")};
  QStringList data{QString()};
  if (group_->currentIndex() >= 0) {
    const auto port = static_cast<uint16_t>(group_->currentData().toUInt());
    for (const DeviceEntry& device : ReadDevices(context_.GroupFolder(port))) {
      // The operator sees the printable name, but the data keeps the raw one, because the filter
      // compares it with the name in the log.
      texts << QString::fromStdString(Printable(device.name));
      data << QString::fromStdString(device.name);
    }
  }
  SetComboItems(device_, texts, data);
}

void EventsPage::ShowLog() {
  // Cleared before the group test, so no rows of an earlier group remain when none is chosen.
  log_->setRowCount(0);
  if (group_->currentIndex() < 0)
    return;
  const auto port = static_cast<uint16_t>(group_->currentData().toUInt());
  EventFilter filter;
  filter.device = device_->currentData().toString().toStdString();
  const int32_t day = DayOf(day_->date());
  if (!wholeMonth_->isChecked())
    filter.day = day;
  // The day selects the month's file even when the whole month is wanted; the check box only lifts
  // the day filter.
  const std::vector<LoggedEvent> events = ReadMonthlyEvents(
      context_.GroupFolder(port), static_cast<DateTime>(day), context_.listSeparator, filter);
  log_->setRowCount(static_cast<int>(events.size()));
  for (int r = 0; r < static_cast<int>(events.size()); ++r) {
    const LoggedEvent& event = events[static_cast<size_t>(r)];
    const std::string fields[] = {event.device, event.when, event.text};
    for (int c = 0; c < 3; ++c) {
      auto* item = new QTableWidgetItem(QString::fromStdString(Printable(fields[c])));
      log_->setItem(r, c, item);
    }
  }
}

}  // namespace korval::display
