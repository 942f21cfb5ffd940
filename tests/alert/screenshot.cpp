// alertpop_screenshot <file.png>: shows the event message window on a real X
// display (Xvfb in the tests), grabs it from the screen and writes the PNG for
// a person to look at. Fails when the window does not come up or when the
// picture holds no drawn text.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <cstdio>

#include "alert/alert_form.h"

namespace {

// Dark pixels inside a band of the picture: the strokes of a drawn text line.
int DarkPixels(const QImage& picture, const QRect& band) {
  int dark = 0;
  const QRect inside = band.intersected(picture.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      if (qGray(picture.pixel(x, y)) < 96) {
        ++dark;
      }
    }
  }
  return dark;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: alertpop_screenshot <file.png>\n");
    return 2;
  }
  const QString target = QString::fromLocal8Bit(argv[1]);
  int qtArgc = 1;
  QApplication application(qtArgc, argv);
  QApplication::setApplicationName(QString::fromLatin1(korval::alert::kApplicationTitle));

  const auto content = korval::alert::ReadArguments(
      {"Server~room~UPS", "UPS~on~battery~power", "-1"}, QStringLiteral("14:03:27"));
  korval::alert::TnAlertPop form(*content);
  form.show();
  form.Timer1Timer();
  if (!QTest::qWaitForWindowExposed(&form, 10000)) {
    std::fprintf(stderr, "alertpop_screenshot: the window was not exposed\n");
    return 1;
  }
  // Let the first paint reach the X server before reading it back.
  QTest::qWait(300);

  QImage picture = form.screen()->grabWindow(form.winId()).toImage();
  if (picture.isNull()) {
    std::fprintf(stderr, "alertpop_screenshot: grabbing the window failed\n");
    return 1;
  }
  const double ratio = picture.width() / double(form.width());
  for (QWidget* line :
       {static_cast<QWidget*>(form.Label1()), static_cast<QWidget*>(form.Label2()),
        static_cast<QWidget*>(form.Label3()), static_cast<QWidget*>(form.Button1())}) {
    const QRect g = line->geometry();
    const QRect band(int(g.x() * ratio), int(g.y() * ratio), int(g.width() * ratio),
                     int(g.height() * ratio));
    if (DarkPixels(picture, band) < 20) {
      std::fprintf(stderr, "alertpop_screenshot: no text drawn in %s at %d,%d\n",
                   line->metaObject()->className(), g.x(), g.y());
      return 1;
    }
  }
  QDir().mkpath(QFileInfo(target).absolutePath());
  if (!picture.save(target, "PNG")) {
    std::fprintf(stderr, "alertpop_screenshot: cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("alertpop_screenshot: %dx%d written to %s\n", picture.width(), picture.height(),
              argv[1]);
  return 0;
}
