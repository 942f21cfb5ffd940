// The one writer of "KORVALManager.ini": the bytes of [Email] as the mail
// dialog has always written them, and a rewrite that keeps what it does not
// change.
#include "common/formats/manager_settings.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace korval {
namespace {

using testing::GetBytes;
using testing::PutBytes;
using testing::TempFolder;

TEST(ManagerSettings, EmailIsWrittenInTheDialogsKeyOrderWithCrLf) {
  TempFolder folder;
  const std::string path = folder / "KORVALManager.ini";
  EmailRecord record;
  record.Enable = 2;  // anything but 1 is off, and saved as 0
  record.SMTP = "smtp.example.org";
  record.UserName = "ups";
  record.UsePasd = 1;
  record.Password = "seal2:AAAA";
  record.Port = 587;
  record.Sender = "ups@example.org";
  record.SendTo = "ops@example.org";
  record.TableFormat = 7;  // anything but 0 is the text layout, saved as 1
  const SettingsRewrite saved = RewriteManagerSettings(path, [&](IniFile& ini) {
    WriteEmailRecord(ini, record);
    WriteMailRules(ini, {.events = "1-7,20", .digestSeconds = 4000, .repeatMinutes = -5});
    return std::string();
  });
  ASSERT_TRUE(saved.saved);
  EXPECT_EQ(GetBytes(path),
            "[Email]\r\nEnable=0\r\nSMTP=smtp.example.org\r\nUserName=ups\r\nUsePasd=1\r\n"
            "Password=seal2:AAAA\r\nPort=587\r\nSender=ups@example.org\r\n"
            "SendTo=ops@example.org\r\nTableFormat=1\r\nEvents=1-7,20\r\n"
            "DigestSeconds=3600\r\nRepeatMinutes=0\r\n");
}

TEST(ManagerSettings, ARewriteKeepsOtherSectionsKeysOrderAndComments) {
  TempFolder folder;
  const std::string path = folder / "KORVALManager.ini";
  PutBytes(path,
           "; site settings\r\n[Main]\r\nDefLang=Russian\r\n[Email]\r\nPort=2525\r\n"
           "Enable=1\r\nCAFile=/etc/ca.pem\r\n[Bridge]\r\nSite=lab\r\n; the end\r\n");
  const SettingsRewrite saved = RewriteManagerSettings(path, [](IniFile& ini) {
    EmailRecord record = ReadEmailRecord(ini);
    EXPECT_EQ(record.Port, 2525);
    EXPECT_EQ(record.Enable, 1);
    record.SMTP = "mail.example.org";
    WriteEmailRecord(ini, record);
    WriteMailRules(ini, {});  // Events not named: the stored one (none) stays
    return std::string("told");
  });
  EXPECT_TRUE(saved.saved);
  EXPECT_EQ(saved.error, "told");
  EXPECT_EQ(GetBytes(path),
            "; site settings\r\n\r\n\r\n[Main]\r\nDefLang=Russian\r\n\r\n\r\n[Email]\r\n"
            "Port=2525\r\nEnable=1\r\nCAFile=/etc/ca.pem\r\nSMTP=mail.example.org\r\n"
            "UserName=\r\nUsePasd=0\r\nPassword=\r\nSender=\r\nSendTo=\r\nTableFormat=0\r\n"
            "DigestSeconds=10\r\nRepeatMinutes=60\r\n\r\n\r\n[Bridge]\r\nSite=lab\r\n"
            "; the end\r\n");
  // The layout is stable: a second rewrite changes no byte.
  const std::string once = GetBytes(path);
  EXPECT_TRUE(RewriteManagerSettings(path, [](IniFile&) { return std::string(); }).saved);
  EXPECT_EQ(GetBytes(path), once);
}

}  // namespace
}  // namespace korval
