/*
 * Shows the mail settings in a fixed form, stores what the user changes and has the service send a
 * test mail. The constructor builds the controls, then FormCreate fills them from the settings
 * file. From then on each change raises settingsChanged_, and the ticker started in RunDialog
 * calls Timer2Timer, which saves when the flag is up. The test button saves at once, posts a
 * command file and starts a timer; WatchTestMail polls for the service's answer until
 * TestMailFinished reports it and frees the button.
 */
#include "mailer/tn_mail_send.h"
#include "mailer/dialog.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QTimer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QSpinBox>
#include <climits>
#include <csignal>
#include <stdexcept>

#include "common/formats/command_record.h"
#include "common/gui/design.h"
#include "common/gui/handler.h"
#include "common/gui/message_box.h"
#include "common/platform/files.h"
#include "common/formats/ini_file.h"
#include "common/formats/mail_handover.h"
#include "common/formats/mail_keys.h"
#include "common/formats/language.h"
#include "common/platform/platform.h"
#include "common/platform/secret.h"

namespace korval::mailer {
namespace {

using gui::DesignRect;

// Sizes in design units; gui::DesignFont and gui::ToScreen turn them into screen sizes with the
// form's scale.
constexpr int kDesignFontPixels = 16;
constexpr int kFormWidth = 545;
constexpr int kFormHeight = 378;

QString FromText(const std::string& text) {
  return QString::fromUtf8(text);
}
std::string ToText(const QString& text) {
  return text.toUtf8().toStdString();
}

// A control of the form at its design place, in the form's font, in black.
template <typename Control>
Control* Place(Control* control, const DesignRect& place, double scale) {
  control->setFont(gui::DesignFont(kDesignFontPixels, scale));
  control->setGeometry(gui::ToScreen(place, scale));
  // Qt draws labels with WindowText, entry fields with Text and push buttons with ButtonText, so
  // all three roles are set.
  QPalette black = control->palette();
  black.setColor(QPalette::WindowText, Qt::black);
  black.setColor(QPalette::Text, Qt::black);
  black.setColor(QPalette::ButtonText, Qt::black);
  control->setPalette(black);
  return control;
}

QLabel* MakeLabel(QWidget* form, const char* caption, int left, int top, double scale) {
  // The design gives labels their place only; they size to their caption.
  auto* label = Place(new QLabel(QString::fromLatin1(caption), form), {left, top, 1, 1}, scale);
  label->setFocusPolicy(Qt::NoFocus);
  // Comes after Place, because the size depends on the font set there.
  label->adjustSize();
  return label;
}

// The write end of the pipe that SIGTERM posts to; the dialog's loop reads it.
int signalPipe[2] = {-1, -1};

// Runs as a signal handler, where hardly any function may be called; write is one that may. The
// byte's value does not matter, its arrival wakes the notifier in RunDialog.
void PostSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(signalPipe[1], &byte, 1);
}

}  // namespace

TnMailSend::TnMailSend(std::string programFolder, std::vector<std::string> arguments,
                       std::string keyPath, uint16_t systemLanguageId, QWidget* parent)
    : QWidget(parent),
      programFolder_(std::move(programFolder)),
      arguments_(std::move(arguments)),
      keyPath_(std::move(keyPath)),
      systemLanguageId_(systemLanguageId) {
  // Has to come first: FormCreate writes into the controls made here.
  BuildControls();
  gui::RunHandler(this, [this] { FormCreate(); });
}

void TnMailSend::BuildControls() {
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                 Qt::CustomizeWindowHint);
  setWindowTitle(QString::fromLatin1(kDialogCaption));
  const double scale = gui::DesignScale(*this);

  // The defaults below are set before the change handlers are connected, so they do not raise
  // settingsChanged_.
  checkBox7_ =
      Place(new QCheckBox(QStringLiteral("E-Mail Notification"), this), {10, 10, 273, 17}, scale);
  edit2_ = Place(new QLineEdit(this), {141, 50, 259, 27}, scale);
  edit3_ = Place(new QLineEdit(this), {141, 90, 259, 27}, scale);
  checkBox6_ = Place(new QCheckBox(QStringLiteral("Using Secure Password Authentication"), this),
                     {20, 130, 281, 17}, scale);
  maskEdit1_ = Place(new QLineEdit(this), {314, 130, 200, 27}, scale);
  maskEdit1_->setEchoMode(QLineEdit::Password);
  // 42 is the code of the asterisk, shown for each character of the password.
  maskEdit1_->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
  spinEdit5_ = Place(new QSpinBox(this), {64, 170, 57, 29}, scale);
  // The full range keeps a stored port as it is: 70000 is shown as 70000 and not cut to a limit,
  // and SendMail refuses it later.
  spinEdit5_->setRange(INT_MIN, INT_MAX);
  spinEdit5_->setSingleStep(1);
  spinEdit5_->setValue(kDefaultPort);
  edit4_ = Place(new QLineEdit(this), {188, 210, 328, 27}, scale);
  edit5_ = Place(new QLineEdit(this), {189, 250, 327, 27}, scale);
  button5_ = Place(new QPushButton(QStringLiteral("Mail Test"), this), {16, 296, 121, 25}, scale);
  radioButton16_ =
      Place(new QRadioButton(QStringLiteral("Table Format"), this), {192, 174, 113, 17}, scale);
  radioButton17_ =
      Place(new QRadioButton(QStringLiteral("Text Format"), this), {400, 174, 113, 17}, scale);
  label22_ = MakeLabel(this, "SMTP Server", 20, 50, scale);
  label23_ = MakeLabel(this, "User Name", 20, 90, scale);
  label26_ = MakeLabel(this, "Port", 20, 170, scale);
  label24_ = MakeLabel(this, "Sender E-Mail Address", 20, 210, scale);
  label25_ = MakeLabel(this, "Send To", 20, 250, scale);
  // What is mailed how often, in the row below "Mail Test".
  MakeLabel(this, "Events", 16, 340, scale);
  edit6_ = Place(new QLineEdit(this), {76, 336, 150, 25}, scale);
  edit6_->setPlaceholderText(QStringLiteral("all"));
  edit6_->setToolTip(QStringLiteral("Event codes that are mailed, such as 1-7,20; empty: all"));
  MakeLabel(this, "Digest s", 236, 340, scale);
  spinEdit7_ = Place(new QSpinBox(this), {302, 336, 64, 25}, scale);
  // QSpinBox cuts a value to its range, so a stored 5000 shows as 3600 and is written back as 3600
  // by the next save.
  spinEdit7_->setRange(0, 3600);
  spinEdit7_->setValue(int(kDefaultDigestSeconds));
  MakeLabel(this, "Repeat min", 374, 340, scale);
  spinEdit8_ = Place(new QSpinBox(this), {458, 336, 72, 25}, scale);
  // 10080 minutes are 7 * 24 * 60, one week.
  spinEdit8_->setRange(0, 10080);
  spinEdit8_->setValue(int(kDefaultRepeatMinutes));

  QWidget* order[] = {checkBox7_,     edit2_,         edit3_,  checkBox6_, maskEdit1_,
                      spinEdit5_,     edit4_,         edit5_,  button5_,   radioButton16_,
                      radioButton17_, edit6_,         spinEdit7_, spinEdit8_};
  // Links each control to the next; the last one has no successor, so 14 controls make 13 links.
  for (size_t i = 0; i + 1 < std::size(order); ++i)
    setTabOrder(order[i], order[i + 1]);

  // Every change handler of the design sets the settings-changed flag; values
  // that the program fills in count as changes too.
  connect(checkBox7_, &QCheckBox::toggled, this, [this] { MarkChanged(); });
  connect(checkBox6_, &QCheckBox::toggled, this, [this] { MarkChanged(); });
  for (QLineEdit* edit : {edit2_, edit3_, maskEdit1_, edit4_, edit5_, edit6_})
    connect(edit, &QLineEdit::textChanged, this, [this] { MarkChanged(); });
  // textChanged also reports text that is still being typed or has been cleared, which matters for
  // the port, as ReadControls reads its text.
  for (QSpinBox* spin : {spinEdit5_, spinEdit7_, spinEdit8_})
    connect(spin, &QSpinBox::textChanged, this, [this] { MarkChanged(); });
  connect(radioButton16_, &QRadioButton::toggled, this, [this] { MarkChanged(); });
  connect(radioButton17_, &QRadioButton::toggled, this, [this] { MarkChanged(); });
  connect(button5_, &QPushButton::clicked, this,
          [this] { gui::RunHandler(this, [this] { Button5Click(); }); });

  // The size has to be fixed before the centring below, which uses width() and height().
  setFixedSize(gui::ToScreen(kFormWidth, scale), gui::ToScreen(kFormHeight, scale));
  if (const QScreen* desktop = screen()) {
    const QRect available = desktop->availableGeometry();
    move(available.center() - QPoint(width() / 2, height() / 2));
  }
}

void TnMailSend::FormCreate() {
  const StartUpFolders folders = ReadStartUpFolders(programFolder_);
  if (!folders.error.empty())
    throw std::runtime_error(folders.error);
  // SettingsPath needs dataRoot_, so it is set before anything is loaded. If the start-up folders
  // cannot be read, the throw above leaves the form with its defaults.
  dataRoot_ = folders.dataRoot;
  mode_ = arguments_.empty() ? std::string() : arguments_[0];
  if (std::optional<LoadedSettings> loaded = LoadMailSettings(SettingsPath(dataRoot_), keyPath_)) {
    mail_ = loaded->data;
    password_ = loaded->password;
  }
  // Taken as what the service knows at the start; Button5Click compares the switch with it.
  switchToldOn_ = mail_.Enable == 1;
  FillControls(mail_);
  // The mail rules are not part of TMailData, so they are read from the same file separately.
  IniFile ini;
  if (ini.Load(SettingsPath(dataRoot_))) {
    const MailRulesText rules = ReadMailRules(ini);
    edit6_->setText(FromText(rules.events));
    spinEdit7_->setValue(int(rules.digestSeconds));
    spinEdit8_->setValue(int(rules.repeatMinutes));
  }
  // Comes after the controls are filled: a missing language file throws, and the settings are on
  // the form by then.
  LoadLanguage();
  if (!password_.error.empty())
    gui::ShowHandlerError(this, FromText(password_.error));
}

// A stored Enable or UsePasd other than 1 shows as unchecked, and the next save writes it as 0.
void TnMailSend::FillControls(const TMailData& data) {
  checkBox7_->setChecked(data.Enable == 1);
  edit2_->setText(FromText(data.SMTP));
  edit3_->setText(FromText(data.UserName));
  checkBox6_->setChecked(data.UsePasd == 1);
  maskEdit1_->setText(FromText(data.Password));
  ShowPasswordHint();
  spinEdit5_->setValue(data.Port);
  edit4_->setText(FromText(data.Sender));
  edit5_->setText(FromText(data.SendTo));
  // Long values show from their start.
  for (QLineEdit* edit : {edit2_, edit3_, edit4_, edit5_})
    edit->setCursorPosition(0);
  // Any value but 0 selects the text format, and ReadControls turns it into 1.
  if (data.TableFormat == 0) {
    radioButton16_->setChecked(true);
  } else {
    radioButton17_->setChecked(true);
  }
}

// A password sealed for the service stays stored while the field is empty;
// one bound to another server is asked for again.
void TnMailSend::ShowPasswordHint() {
  // A password bound to another server takes precedence over the hint for a sealed one. The
  // placeholder shows just while the field is empty, so typed text hides it.
  maskEdit1_->setPlaceholderText(
      password_.boundElsewhere     ? QStringLiteral("(set for another server; store it again)")
      : password_.sealedForService ? QStringLiteral("(stored; only the service reads it)")
                                   : QString());
}

TMailData TnMailSend::ReadControls() const {
  // Starts from the settings held so far, so that fields without a control on the form keep their
  // values.
  TMailData data = mail_;
  data.Enable = checkBox7_->isChecked() ? 1 : 0;
  data.SMTP = ToText(edit2_->text());
  data.UserName = ToText(edit3_->text());
  data.UsePasd = checkBox6_->isChecked() ? 1 : 0;
  data.Password = ToText(maskEdit1_->text());
  bool whole = false;
  // Reads the text and not value(), which could still give the former number while the field is
  // empty. An empty or unfinished entry gives port 0, which SendMail refuses.
  const int port = spinEdit5_->cleanText().toInt(&whole);
  data.Port = whole ? port : 0;
  data.Sender = ToText(edit4_->text());
  data.SendTo = ToText(edit5_->text());
  data.TableFormat = radioButton16_->isChecked() ? 0 : 1;
  return data;
}

void TnMailSend::Timer2Timer() {
  if (!settingsChanged_)
    return;
  SaveSettings();
  // Cleared after the save: if SaveSettings throws, the flag stays up and the next call tries
  // again.
  settingsChanged_ = false;
}

void TnMailSend::SaveSettings() {
  mail_ = ReadControls();
  // password_ tells where the loaded password came from, and the result brings its new state. It
  // is taken over only when the save succeeded, and the hint is then renewed to match.
  const SaveResult saved = SaveMailSettings(SettingsPath(dataRoot_), mail_, password_, keyPath_);
  if (!saved.saved)
    return;
  password_ = saved.password;
  ShowPasswordHint();
  // A save can succeed and still bring a message, so this is not the failure path; the rules below
  // are written all the same.
  if (!saved.error.empty())
    gui::ShowHandlerError(this, FromText(saved.error));
  SaveMailRules(SettingsPath(dataRoot_),
                {ToText(edit6_->text()), spinEdit7_->value(), spinEdit8_->value()});
}

void TnMailSend::LoadLanguage() {
  IniFile ini;
  // Without a settings file the English captions from BuildControls stay.
  if (!ini.Load(SettingsPath(dataRoot_)))
    return;
  const std::string name = ChosenLanguageName(ini, systemLanguageId_, kKernelLanguages);
  // Joined without a separator, so programFolder_ has to end with one.
  const std::string path = programFolder_ + name + ".txt";
  const LanguageFile texts = LanguageFile::Load(path);
  if (!texts.loaded())
    throw std::runtime_error("Cannot open file \"" + path + "\"");
  // The position is the number in the text's key: checkBox7_ gets "Mai0", label22_ "Mai1" and
  // button5_ "Mai9". Moving an entry gives the controls each other's captions.
  QWidget* captions[] = {checkBox7_,     label22_,       label23_, checkBox6_, label26_,
                         radioButton16_, radioButton17_, label24_, label25_,   button5_};
  for (size_t i = 0; i < std::size(captions); ++i) {
    const QString text = FromText(texts.Get("Mai" + std::to_string(i)));
    if (auto* label = qobject_cast<QLabel*>(captions[i])) {
      label->setText(text);
      // Labels grow with the translated text, while buttons and check boxes keep their design
      // size.
      label->adjustSize();
    } else if (auto* button = qobject_cast<QAbstractButton*>(captions[i])) {
      button->setText(text);
    }
  }
}

void TnMailSend::Button5Click() {
  // testMail_ exists just while a test is under way, so a second press starts nothing.
  if (testMail_ != nullptr)
    return;
  // Saves now and does not wait for the ticker, so that the settings on the form are in the file
  // before the command is posted.
  SaveSettings();
  settingsChanged_ = false;
  // The service sends it (after any mail in progress, and only while its mail
  // switch is on) and the test mail leaves its outcome in "MailTest.json";
  // the dialog waits for a new one.
  const std::string outcome = files::Resolve(dataRoot_, kMailTestFile);
  // A missing file counts as empty text, so the first outcome written there is seen as new.
  testMailBefore_ = files::ReadFile(outcome).value_or("");
  // A switch just changed here is read by the service on its third tick or
  // on command 5 only: command 5 goes first, and command 4 once the service
  // has taken it (deleted the file).
  switchPending_ = (mail_.Enable == 1) != switchToldOn_;
  if (!PostCommand(switchPending_ ? kReloadMailSwitch : kTestMail))
    return;
  testMailWaited_ = 0;
  testMail_ = new QTimer(this);
  connect(testMail_, &QTimer::timeout, this,
          [this] { gui::RunHandler(this, [this] { WatchTestMail(); }); });
  button5_->setEnabled(false);
  // WatchTestMail adds 200 at each tick to count the waiting time, so the two numbers have to
  // change together.
  testMail_->start(200);
}

bool TnMailSend::PostCommand(uint8_t code) {
  // The braces set the whole record to zero; just the first byte carries the command.
  CommandRecord record{};
  record[0] = code;
  if (WriteCommandRecord(ServiceCommandPath(dataRoot_), record, files::Create::IfMissing))
    return true;
  // Ends the test as well as reporting, so callers need no message or clean-up of their own.
  TestMailFinished(QStringLiteral("The test mail command could not be written for the service."),
                   false);
  return false;
}

void TnMailSend::WatchTestMail() {
  testMailWaited_ += 200;
  if (switchPending_) {
    // The service deletes the command file when it takes it, so its absence means that command 5
    // was read and command 4 can be written without overwriting it.
    if (!files::Exists(ServiceCommandPath(dataRoot_))) {
      switchPending_ = false;
      // The service now knows the new switch, so the next test can start with command 4.
      switchToldOn_ = mail_.Enable == 1;
      PostCommand(kTestMail);
    } else if (testMailWaited_ >= kTestMailWaitMs) {
      TestMailFinished(QStringLiteral("The service did not take the mail switch: is "
                                      "KORVALdeskService running?"),
                       false);
    }
    return;
  }
  // A file that cannot be read is treated as unchanged, and the next tick looks again.
  const std::string text =
      files::ReadFile(files::Resolve(dataRoot_, kMailTestFile)).value_or(testMailBefore_);
  // Text that has changed but does not parse gives no result either, so the waiting goes on until
  // it does or the time is up.
  const std::optional<MailResult> result = text == testMailBefore_ ? std::nullopt : ParseResult(text);
  if (result) {
    TestMailFinished(FromText(result->reply), result->outcome == MailOutcome::Sent);
  } else if (testMailWaited_ >= kTestMailWaitMs) {
    TestMailFinished(QStringLiteral("The service did not send the test mail: is "
                                    "KORVALdeskService running?"),
                     false);
  }
}

void TnMailSend::TestMailFinished(const QString& error, bool sent) {
  // There is no timer yet when Button5Click could not write its first command.
  if (testMail_ != nullptr) {
    testMail_->stop();
    // This can run inside the timer's own timeout signal, where deleting it directly would destroy
    // an object still in use. It is stopped and forgotten before a message appears, so no further
    // tick reports a second time.
    testMail_->deleteLater();
    testMail_ = nullptr;
  }
  button5_->setEnabled(true);
  if (sent) {
    gui::MessageBox::Information(this, QString::fromLatin1(kDialogCaption),
                                 QStringLiteral("The test mail has been sent."));
    return;
  }
  gui::MessageBox::Critical(this, QString::fromLatin1(kDialogCaption),
                            error.isEmpty() ? QStringLiteral("The test mail was not sent.") : error);
}

int RunDialog(int argc, char** argv) {
  // Qt gets the program name alone. QApplication keeps references to both variables, so they are
  // declared before it and outlive it.
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  (void)argc;
  QApplication application(qtArgc, qtArgv);
  QApplication::setApplicationName(QString::fromLatin1(kDialogCaption));

  // SIGTERM (the service ending every Herald) closes the window.
  QSocketNotifier* terminate = nullptr;
  // The handler writes to end 1 and the notifier reads end 0. Both exist before the handler is
  // installed; if the pair cannot be made, SIGTERM keeps its default effect.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
    terminate = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &application);
    std::signal(SIGTERM, PostSignal);
  }
  TnMailSend form(platform::ProgramFolder(), {}, DefaultSecretKeyPath(),
                  platform::SystemLanguageId());
  // The window is closed from the event loop and not from the signal handler, where Qt must not be
  // called. Closing the last window ends exec().
  if (terminate != nullptr)
    QObject::connect(terminate, &QSocketNotifier::activated, &form, [&form] { form.close(); });
  // Declared after the form it calls, so it is destroyed first.
  gui::Ticker timer2(&form, [&form] { form.Timer2Timer(); });
  form.show();
  timer2.Start();
  return application.exec();
}

}  // namespace korval::mailer
