// herald_screenshot <file.png>: shows the mail settings dialog filled with
// sample settings on a real X display (Xvfb in the tests), grabs it and
// writes the PNG for a person to look at. Fails when the window does not come
// up or a caption or field holds no drawn text.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "mailer/tn_mail_send.h"

namespace {

// Clipping to the picture keeps pixel() within valid coordinates. A band wholly outside, or a null
// picture, leaves nothing to visit and gives 0.
int DarkPixels(const QImage& picture, const QRect& band) {
  int dark = 0;
  const QRect inside = band.intersected(picture.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      if (qGray(picture.pixel(x, y)) < 96)
        ++dark;
    }
  }
  return dark;
}

void Put(const std::string& path, const std::string& bytes) {
  // Binary mode keeps the "\r\n" bytes as given. The temporary stream closes at the end of the
  // statement, so the bytes are written before the dialog reads them.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: herald_screenshot <file.png>\n");
    return 2;
  }
  const QString target = QString::fromLocal8Bit(argv[1]);
  // Qt is told of the program name only, so it does not see the file argument. QApplication keeps
  // a reference to this variable, which therefore has to outlive it.
  int qtArgc = 1;
  QApplication application(qtArgc, argv);
  QApplication::setApplicationName(QString::fromLatin1(korval::mailer::kDialogCaption));

  // A program folder and data root of its own, with the English captions.
  std::string pattern = (std::filesystem::temp_directory_path() / "herald-shot-XXXXXX").string();
  // mkdtemp writes the final name into pattern. The slash is added because the paths below are
  // made by appending to root.
  const std::string root = std::string(mkdtemp(pattern.data())) + "/";
  std::filesystem::create_directories(root + "data");
  std::filesystem::copy_file(KORVAL_LANG_DIR "English.txt", root + "English.txt");
  Put(root + "UserPath.dat", root + "data/\r\n,");
  Put(root + "data/KORVALManager.ini",
      "[Main]\r\nDefLang=English\r\n[Email]\r\nEnable=1\r\nSMTP=mail.example.com\r\n"
      "UserName=ups-monitor\r\nUsePasd=1\r\nPassword=secret\r\nPort=587\r\n"
      "Sender=ups@example.com\r\nSendTo=Ops Team <ops@example.com>, boss@example.com\r\n"
      "TableFormat=0\r\n");

  int status = 0;
  {
    // The form lives in a block of its own, so it is destroyed before its folder is removed.
    korval::mailer::TnMailSend form(root, {}, root + "secret.key", 1033);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form, 10000)) {
      std::fprintf(stderr, "herald_screenshot: the window was not exposed\n");
      status = 1;
    } else {
      // Exposed does not yet mean painted; the event loop gets some more time to draw.
      QTest::qWait(300);
      QImage picture = form.screen()->grabWindow(form.winId()).toImage();
      // On a scaled display the grab has more pixels than the form has units. A form 400 wide
      // grabbed at 800 gives 2, and a widget at x 10 is then looked for at 20.
      const double ratio = picture.isNull() ? 1.0 : picture.width() / double(form.width());
      QWidget* drawn[] = {form.CheckBox7(), form.Label22(), form.Edit2(),        form.CheckBox6(),
                          form.MaskEdit1(), form.Label26(), form.Edit5(),        form.Button5(),
                          form.Label24(),   form.Label25(), form.RadioButton16()};
      for (QWidget* widget : drawn) {
        // geometry() counts from the widget's parent, so the band fits the picture for direct
        // children of the form.
        const QRect g = widget->geometry();
        const QRect band(int(g.x() * ratio), int(g.y() * ratio), int(g.width() * ratio),
                         int(g.height() * ratio));
        if (picture.isNull() || DarkPixels(picture, band) < 20) {
          std::fprintf(stderr, "herald_screenshot: nothing drawn in %s at %d,%d\n",
                       widget->metaObject()->className(), g.x(), g.y());
          status = 1;
        }
      }
      QDir().mkpath(QFileInfo(target).absolutePath());
      // The picture is written even when a widget was found blank, so that a person can see what
      // went wrong.
      if (!picture.isNull() && !picture.save(target, "PNG")) {
        std::fprintf(stderr, "herald_screenshot: cannot write %s\n", argv[1]);
        status = 1;
      }
      if (status == 0)
        std::printf("herald_screenshot: %dx%d written to %s\n", picture.width(), picture.height(),
                    argv[1]);
    }
  }
  std::filesystem::remove_all(root);
  return status;
}
