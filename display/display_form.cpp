/*
 * Builds four pages on one shared context and passes every timer tick on to them, whichever tab is
 * in front. Only the redraw of the chart is held back, to each tenth tick and to the time its tab
 * is showing.
 */
#include "display/display_form.h"

#include <QTabWidget>

#include "display/chart_page.h"
#include "display/events_page.h"
#include "display/live_page.h"
#include "display/setup_page.h"

namespace korval::display {
namespace {

// The chart reads a whole day file; new samples come every few seconds.
constexpr uint32_t kChartEveryTicks = 10;

}  // namespace

// The context is kept by reference, here and in the pages, and must outlive the window.
TnDisplayform::TnDisplayform(const DisplayContext& context, QWidget* parent)
    : QMainWindow(parent), context_(context) {
  setWindowTitle(context_.Text("Dsp0"));
  pages_ = new QTabWidget(this);
  live_ = new LivePage(context_, pages_);
  events_ = new EventsPage(context_, pages_);
  charts_ = new ChartPage(context_, pages_);
  setup_ = new SetupPage(context_, pages_);
  pages_->addTab(live_, context_.Text("Dsp1"));
  pages_->addTab(events_, context_.Text("Dsp2"));
  pages_->addTab(charts_, context_.Text("Dsp3"));
  pages_->addTab(setup_, context_.Text("Dsp4"));
  setCentralWidget(pages_);
  resize(1000, 640);
}

void TnDisplayform::Timer1Timer() {
  ++ticks_;
  live_->Refresh();
  events_->Refresh();
  charts_->Refresh();
  // Ticks count from the window's start, not from the tab change, so this redraw can come up to
  // ten ticks after the tab is opened.
  if (ticks_ % kChartEveryTicks == 0 && pages_->currentWidget() == charts_)
    charts_->ShowDay();
  setup_->Timer1Timer();
}

void TnDisplayform::Raise() {
  if (isMinimized())
    showNormal();
  show();
  raise();
  activateWindow();
}

}  // namespace korval::display
