// The real AlertPop program: its command line decides whether a window comes
// up at all.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

namespace {

struct Outcome {
  bool ended = false;
  QProcess::ExitStatus status = QProcess::CrashExit;
  int code = -1;
};

Outcome RunAlertPop(const QStringList& arguments, int waitMs) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  process.setProcessEnvironment(environment);
  process.start(QStringLiteral(KORVAL_ALERTPOP), arguments);
  Outcome outcome;
  if (!process.waitForStarted(10000)) {
    return outcome;
  }
  outcome.ended = process.waitForFinished(waitMs);
  if (!outcome.ended) {
    process.kill();
    process.waitForFinished(5000);
    return outcome;
  }
  outcome.status = process.exitStatus();
  outcome.code = process.exitCode();
  return outcome;
}

TEST(AlertPopProgram, AnyOtherNumberOfArgumentsThanThreeEndsAtOnce) {
  // A window would stay 11 s with the default time-out, and for ever with -5.
  const QStringList cases[] = {
      {},
      {QStringLiteral("UPS1"), QStringLiteral("Power~failure")},
      {QStringLiteral("UPS1"), QStringLiteral("Power~failure"), QStringLiteral("-5"),
       QStringLiteral("x")},
  };
  for (const QStringList& arguments : cases) {
    SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
    const Outcome outcome = RunAlertPop(arguments, 5000);
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.status, QProcess::NormalExit);
    EXPECT_EQ(outcome.code, 0);
  }
}

TEST(AlertPopProgram, ArgumentsThatLookLikeQtOptionsAreTexts) {
  // Had Qt read "-platform nowhere" it would abort for want of that platform;
  // as texts they make a window whose time-out 0 ends it at the first tick.
  const Outcome outcome = RunAlertPop(
      {QStringLiteral("-platform"), QStringLiteral("nowhere"), QStringLiteral("0")}, 15000);
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.status, QProcess::NormalExit);
  EXPECT_EQ(outcome.code, 0);
}

}  // namespace
