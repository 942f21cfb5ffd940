// Widgets need one QApplication for the whole test program; without a
// platform given, the tests use the offscreen one.
#include <gtest/gtest.h>

#include <QApplication>

#include "mailer/tn_mail_send.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(korval::mailer::kDialogCaption));
  return RUN_ALL_TESTS();
}
