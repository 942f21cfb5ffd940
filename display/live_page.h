// The live view page: a table per listed group, rebuilt when "GroupList.txt"
// changes and refreshed at every tick from each group's display file.
#pragma once

#include <QWidget>
#include <map>
#include <vector>

#include "common/model/device_freshness.h"
#include "common/model/device_state.h"
#include "display/context.h"

class QLabel;
class QTableWidget;
class QVBoxLayout;

namespace korval::display {

class LivePage : public QWidget {
  Q_OBJECT

 public:
  explicit LivePage(const DisplayContext& context, QWidget* parent = nullptr);

  // Reads the group list, the device lists and the display files again.
  void Refresh();

  // The table of a group, or nullptr when the group is not shown.
  QTableWidget* Table(uint16_t port) const;
  QLabel* Caption(uint16_t port) const;

 private:
  struct GroupView {
    QLabel* caption = nullptr;
    QTableWidget* table = nullptr;
  };
  void Rebuild(const std::vector<uint16_t>& groups);
  void Fill(uint16_t port, GroupView& view);

  const DisplayContext& context_;
  QVBoxLayout* groupsLayout_ = nullptr;
  QLabel* empty_ = nullptr;
  std::vector<uint16_t> groups_;
  std::map<uint16_t, GroupView> views_;
  // Each group's records as this page saw them change, for the staleness rule.
  std::map<uint16_t, GroupWatch> watches_;
};

}  // namespace korval::display
