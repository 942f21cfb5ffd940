#include "common/gui/design.h"

#include <QFontDatabase>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace korval::gui {
namespace {

const QString kTimesNewRoman = QStringLiteral("Times New Roman");
const QString kLiberationSerif = QStringLiteral("Liberation Serif");

// Font databases list a family as "Name" or, where several foundries have it,
// as "Name [Foundry]".
bool HasFamily(const QStringList& families, const QString& wanted) {
  for (const QString& family : families) {
    const QString name = family.section(QStringLiteral(" ["), 0, 0);
    if (name.compare(wanted, Qt::CaseInsensitive) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

double DesignScale(const QWidget& widget) {
  const int dpi = widget.logicalDpiY();
  return dpi > 0 ? dpi / kDesignDpi : 1.0;
}

int ToScreen(int designPixels, double scale) {
  return static_cast<int>(std::lround(designPixels * scale));
}

QRect ToScreen(const DesignRect& rect, double scale) {
  return QRect(ToScreen(rect.left, scale), ToScreen(rect.top, scale), ToScreen(rect.width, scale),
               ToScreen(rect.height, scale));
}

QString SerifFamily(const QStringList& installedFamilies) {
  if (!HasFamily(installedFamilies, kTimesNewRoman) &&
      HasFamily(installedFamilies, kLiberationSerif)) {
    return kLiberationSerif;
  }
  // With neither installed the font matcher picks its own substitute for the
  // name of the design.
  return kTimesNewRoman;
}

QString SerifFamily() {
  return SerifFamily(QFontDatabase::families());
}

QFont DesignFont(int designPixelSize, double scale) {
  QFont font(SerifFamily());
  font.setPixelSize(std::max(1, ToScreen(designPixelSize, scale)));
  return font;
}

}  // namespace korval::gui
