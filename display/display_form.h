// The display program's window: the live view of every group, the events,
// the charts of the data logs and the set-up, on four pages. Its timer
// refreshes the pages once a second.
#pragma once

#include <QMainWindow>
#include <cstdint>

#include "display/context.h"

class QTabWidget;

namespace korval::display {

class ChartPage;
class EventsPage;
class LivePage;
class SetupPage;

// The two window classes by which the tray manager knows the program.
inline constexpr char kDisplayWindowClass[] = "TnDisplayform";
inline constexpr char kCloseWindowClass[] = "TnZEDEdadezeZuvudav";

class TnDisplayform : public QMainWindow {
  Q_OBJECT

 public:
  explicit TnDisplayform(const DisplayContext& context, QWidget* parent = nullptr);

  // One tick of the 1000 ms timer.
  void Timer1Timer();
  // The tray manager's Restore while the window exists: to the front.
  void Raise();

  QTabWidget* Pages() const { return pages_; }
  LivePage* Live() const { return live_; }
  EventsPage* Events() const { return events_; }
  ChartPage* Charts() const { return charts_; }
  SetupPage* Setup() const { return setup_; }

 private:
  const DisplayContext& context_;
  QTabWidget* pages_ = nullptr;
  LivePage* live_ = nullptr;
  EventsPage* events_ = nullptr;
  ChartPage* charts_ = nullptr;
  SetupPage* setup_ = nullptr;
  uint32_t ticks_ = 0;
};

}  // namespace korval::display
