// Layouts of the windows are drawn in design coordinates, pixels at 96 dpi,
// and scaled to the screen's logical dpi when a form is built.
#pragma once

#include <QFont>
#include <QRect>
#include <QString>
#include <QStringList>

class QWidget;

namespace korval::gui {

constexpr double kDesignDpi = 96.0;

struct DesignRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// Screen pixels per design pixel for `widget`'s screen.
double DesignScale(const QWidget& widget);
int ToScreen(int designPixels, double scale);
QRect ToScreen(const DesignRect& rect, double scale);

// The serif face the forms are drawn in: "Times New Roman" where it is
// installed, else the metric-compatible "Liberation Serif", so that texts fit
// the fixed label widths the same way.
QString SerifFamily(const QStringList& installedFamilies);
QString SerifFamily();
// The serif face at a design size in pixels, scaled like the layout.
QFont DesignFont(int designPixelSize, double scale);

}  // namespace korval::gui
