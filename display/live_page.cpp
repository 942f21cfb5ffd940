#include "display/live_page.h"

#include <QHeaderView>
#include <QLabel>
#include <QScrollArea>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "common/formats/display_file.h"
#include "display/live_view.h"
#include "display/setup_actions.h"

namespace korval::display {
namespace {

// Column captions, in the order of the row's fields.
constexpr const char* kColumnKeys[] = {"Dsp10", "Dsp11", "Dsp12", "Dsp13", "Dsp14",
                                       "Dsp15", "Dsp16", "Dsp17", "Dsp18", "Dsp19",
                                       "Dsp20", "Dsp21", "Dsp22"};
// 13 columns: 0 to 3 are name, address, kind and state, 4 to 10 the measured values, 11 and 12 the
// battery date and reply age. Fill writes by these positions, so the captions must keep this
// order.
constexpr int kColumns = static_cast<int>(std::size(kColumnKeys));
constexpr int kStateColumn = 3;

// A cell's item is created on first use and reused at later ticks, so a selection is not lost to
// the refresh.
void SetCell(QTableWidget* table, int row, int column, const QString& text) {
  QTableWidgetItem* item = table->item(row, column);
  if (item == nullptr) {
    item = new QTableWidgetItem;
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    table->setItem(row, column, item);
  }
  if (item->text() != text)
    item->setText(text);
}

}  // namespace

LivePage::LivePage(const DisplayContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
  auto* outer = new QVBoxLayout(this);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  auto* inner = new QWidget(scroll);
  groupsLayout_ = new QVBoxLayout(inner);
  empty_ = new QLabel(context_.Text("Dsp49"), inner);
  groupsLayout_->addWidget(empty_);
  // The stretch has to stay the last layout item; Rebuild inserts the group widgets just before
  // it.
  groupsLayout_->addStretch(1);
  scroll->setWidget(inner);
  outer->addWidget(scroll);
}

QTableWidget* LivePage::Table(uint16_t port) const {
  const auto view = views_.find(port);
  return view == views_.end() ? nullptr : view->second.table;
}

QLabel* LivePage::Caption(uint16_t port) const {
  const auto view = views_.find(port);
  return view == views_.end() ? nullptr : view->second.caption;
}

void LivePage::Refresh() {
  const std::vector<uint16_t> groups = ReadGroups(context_.dataRoot);
  // The comparison includes the order, so a list with the same ports rearranged is rebuilt too.
  if (groups != groups_)
    Rebuild(groups);
  for (auto& [port, view] : views_)
    Fill(port, view);
}

void LivePage::Rebuild(const std::vector<uint16_t>& groups) {
  // Deleting a widget also takes it out of its layout. The pointers in views_ dangle until the
  // clear below, so nothing may use them in between.
  for (auto& [port, view] : views_) {
    delete view.caption;
    delete view.table;
  }
  views_.clear();
  // A group that went from the list starts anew when it comes back.
  for (auto watch = watches_.begin(); watch != watches_.end();) {
    // Watches of groups still listed are kept, so adding one group does not restart the staleness
    // timing of the others. erase returns the next iterator, hence no increment in that branch.
    if (std::find(groups.begin(), groups.end(), watch->first) == groups.end())
      watch = watches_.erase(watch);
    else
      ++watch;
  }
  groups_ = groups;
  empty_->setVisible(groups.empty());
  QStringList headers;
  for (const char* key : kColumnKeys)
    headers << context_.Text(key);
  // With the old groups gone, the empty-list label and the stretch remain: the count is 2, so
  // inserting starts at 1.
  int at = groupsLayout_->count() - 1;  // before the stretch
  for (uint16_t port : groups) {
    GroupView view;
    view.caption = new QLabel(groupsLayout_->parentWidget());
    view.caption->setTextFormat(Qt::PlainText);
    QFont bold = view.caption->font();
    bold.setBold(true);
    view.caption->setFont(bold);
    view.table = new QTableWidget(0, kColumns, groupsLayout_->parentWidget());
    view.table->setHorizontalHeaderLabels(headers);
    view.table->verticalHeader()->setVisible(false);
    view.table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    view.table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The table's size hint follows its rows and columns, leaving the scrolling to the page's
    // scroll area.
    view.table->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    groupsLayout_->insertWidget(at++, view.caption);
    groupsLayout_->insertWidget(at++, view.table);
    views_[port] = view;
  }
}

// A device's position in the list is its index everywhere here: in addresses, names, the records
// of the display file and the watch.
void LivePage::Fill(uint16_t port, GroupView& view) {
  const std::string folder = context_.GroupFolder(port);
  const std::vector<DeviceEntry> devices = ReadDevices(folder);
  std::vector<std::string> addresses;
  std::vector<std::string> names;
  for (const DeviceEntry& device : devices) {
    addresses.push_back(device.address);
    names.push_back(device.name);
  }
  // Three times are in use: the system clock for the display file, the monotonic clock for how
  // long data have been unchanged, and the context's Now for the age of the last reply.
  const DisplayFile file = ReadDisplayFile(folder, std::chrono::system_clock::now());
  view.caption->setText(context_.Text(file.HasData() ? "Dsp47" : "Dsp48").arg(port));
  // The first access creates the group's watch; later ticks find the same one with its history.
  GroupWatch& watch = watches_[port];
  const SteadyTime steadyNow = context_.clock.Monotonic();
  // Must come before BuildRows, which takes records and states from the watch and would otherwise
  // show those of the previous tick.
  watch.Observe(file, addresses.size(), steadyNow, std::chrono::system_clock::now());
  const std::vector<DeviceRow> rows =
      BuildRows(addresses, names, file, watch, steadyNow, DefaultMaxAge(addresses.size()),
                context_.clock.Now(), context_.texts);
  QTableWidget* table = view.table;
  // Rows beyond the new count are dropped with their items; the others keep theirs for SetCell.
  table->setRowCount(static_cast<int>(rows.size()));
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    const DeviceRow& row = rows[static_cast<size_t>(r)];
    SetCell(table, r, 0, row.name);
    SetCell(table, r, 1, row.address);
    SetCell(table, r, 2, row.kind);
    SetCell(table, r, kStateColumn, row.stateText);
    // Value 0 goes to column 4 and value 6 to column 10, just before the battery date.
    for (size_t v = 0; v < row.values.size(); ++v)
      SetCell(table, r, 4 + static_cast<int>(v), row.values[v]);
    SetCell(table, r, 11, row.batteryDate);
    SetCell(table, r, 12, row.replyAge);
    // SetCell has made this item above, so it is not null. The text is set to black so that it
    // does not follow the theme's colour on the state's own background.
    QTableWidgetItem* state = table->item(r, kStateColumn);
    state->setBackground(StateColour(row.state));
    state->setForeground(QColor(Qt::black));
  }
}

}  // namespace korval::display
