// The mail settings dialog (Herald without an argument): the [Email] settings
// in a fixed form, saved a second after each change. "Mail Test" saves at once
// and asks the service for the test mail (command 4), which goes out after any
// send in progress while the mail switch is on; the dialog shows the outcome
// that the test mail (or the service, with the switch off) leaves in
// "MailTest.json". A switch changed in the dialog is first told to the
// service with command 5, so that the test mail finds it.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "mailer/mail_settings.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QTimer;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace korval::mailer {

inline constexpr char kDialogCaption[] = "KORVAL Manager E-Mail Setup";

class TnMailSend : public QWidget {
  Q_OBJECT

 public:
  // arguments: the command line without the program name.
  TnMailSend(std::string programFolder, std::vector<std::string> arguments, std::string keyPath,
             uint16_t systemLanguageId, QWidget* parent = nullptr);

  void Timer2Timer();
  void SaveSettings();
  void LoadLanguage();
  void Button5Click();
  // Every 200 ms while a test mail is asked for: posts command 4 once the
  // service took command 5, and shows the outcome once it is there.
  void WatchTestMail();

  bool SettingsChanged() const { return settingsChanged_; }
  const std::string& DataRoot() const { return dataRoot_; }
  bool TestMailRunning() const { return testMail_ != nullptr; }
  // How long the dialog waits for the service's test mail.
  static constexpr int kTestMailWaitMs = 120000;

  QCheckBox* CheckBox7() const { return checkBox7_; }
  QLineEdit* Edit2() const { return edit2_; }
  QLineEdit* Edit3() const { return edit3_; }
  QCheckBox* CheckBox6() const { return checkBox6_; }
  QLineEdit* MaskEdit1() const { return maskEdit1_; }
  QSpinBox* SpinEdit5() const { return spinEdit5_; }
  QLineEdit* Edit4() const { return edit4_; }
  QLineEdit* Edit5() const { return edit5_; }
  QPushButton* Button5() const { return button5_; }
  QRadioButton* RadioButton16() const { return radioButton16_; }
  QRadioButton* RadioButton17() const { return radioButton17_; }
  // What is mailed how often: [Email] "Events", "DigestSeconds", "RepeatMinutes".
  QLineEdit* Edit6() const { return edit6_; }
  QSpinBox* SpinEdit7() const { return spinEdit7_; }
  QSpinBox* SpinEdit8() const { return spinEdit8_; }
  QLabel* Label22() const { return label22_; }
  QLabel* Label23() const { return label23_; }
  QLabel* Label24() const { return label24_; }
  QLabel* Label25() const { return label25_; }
  QLabel* Label26() const { return label26_; }

 private:
  void BuildControls();
  void FormCreate();
  void FillControls(const TMailData& data);
  void ShowPasswordHint();
  TMailData ReadControls() const;
  void MarkChanged() { settingsChanged_ = true; }
  // Writes the service command; false (and the dialog says so) when it cannot.
  bool PostCommand(uint8_t code);
  void TestMailFinished(const QString& error, bool sent);

  std::string programFolder_;
  std::vector<std::string> arguments_;
  std::string keyPath_;
  uint16_t systemLanguageId_;
  std::string dataRoot_;
  std::string mode_;
  TMailData mail_;
  PasswordOrigin password_;
  bool settingsChanged_ = false;
  // Whether the service holds the mail switch on, as far as the dialog knows:
  // as loaded, and as last told with command 5.
  bool switchToldOn_ = false;
  // A command 5 posted for the test mail, not yet taken by the service:
  // command 4 waits for it, since a second write would overwrite it.
  bool switchPending_ = false;
  QTimer* testMail_ = nullptr;
  std::string testMailBefore_;  // "MailTest.json" as it was when the button was pressed
  int testMailWaited_ = 0;

  QCheckBox* checkBox7_ = nullptr;
  QLineEdit* edit2_ = nullptr;
  QLineEdit* edit3_ = nullptr;
  QCheckBox* checkBox6_ = nullptr;
  QLineEdit* maskEdit1_ = nullptr;
  QSpinBox* spinEdit5_ = nullptr;
  QLineEdit* edit4_ = nullptr;
  QLineEdit* edit5_ = nullptr;
  QPushButton* button5_ = nullptr;
  QRadioButton* radioButton16_ = nullptr;
  QRadioButton* radioButton17_ = nullptr;
  QLineEdit* edit6_ = nullptr;
  QSpinBox* spinEdit7_ = nullptr;
  QSpinBox* spinEdit8_ = nullptr;
  QLabel* label22_ = nullptr;
  QLabel* label23_ = nullptr;
  QLabel* label24_ = nullptr;
  QLabel* label25_ = nullptr;
  QLabel* label26_ = nullptr;
};

}  // namespace korval::mailer
