// korvalctl settings password and reseal: a member stores the mail password
// and the bridge's monitor login sealed, and what an older version stored in
// the "enc1:" form or plainly is sealed anew.
#include <gmock/gmock.h>

#include <sstream>

#include "common/formats/ini_file.h"
#include "common/platform/secret.h"
#include "tests/common/legacy_secret.h"
#include "tests/korvalctl/ctl_fixture.h"

namespace korval::ctl::testing {
namespace {

using ::testing::HasSubstr;

class PasswordsTest : public CtlTest {
 protected:
  void SetUp() override {
    keyPath_ = base_ + "etc/secret.key";
    PutBytes(root_ + "KORVALManager.ini",
             "[Main]\r\nPopMsg=1\r\n[Email]\r\nSMTP=mail.example.com\r\n");
  }
  std::string Value(const char* section, const char* key) const {
    IniFile ini;
    ini.Load(root_ + "KORVALManager.ini");
    return ini.GetString(section, key, "<missing>");
  }
  Result WithInput(const std::string& input, std::vector<std::string> args) {
    std::istringstream in(input);
    in_ = &in;
    Result r = Ctl(std::move(args));
    in_ = nullptr;
    return r;
  }
};

TEST_F(PasswordsTest, MailAndMonitorPasswordsAreStoredSealed) {
  Result r = WithInput("mail Pw\r\n", {"settings", "password", "mail"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  const std::string mail = Value("Email", "Password");
  EXPECT_TRUE(IsSealed(mail)) << mail;
  EXPECT_EQ(RevealSecret(mail, keyPath_).value.value_or(""), "mail Pw");
  EXPECT_EQ(GetBytes(root_ + "KORVALManager.ini").find("mail Pw"), std::string::npos);
  EXPECT_EQ(Value("Email", "SMTP"), "mail.example.com");

  r = WithInput("upsmon-secret\n", {"settings", "password", "monitor", "upsmon"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  EXPECT_THAT(r.out, HasSubstr("next start"));
  EXPECT_EQ(Value("Bridge", "MonitorUser"), "upsmon");
  EXPECT_EQ(RevealSecret(Value("Bridge", "MonitorPassword"), keyPath_).value.value_or(""),
            "upsmon-secret");

  // An empty line removes the password.
  ASSERT_EQ(WithInput("\n", {"settings", "password", "mail"}).code, kExitOk);
  EXPECT_EQ(Value("Email", "Password"), "");
}

TEST_F(PasswordsTest, WrongWordsAreUsageErrors) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"settings", "password"},
                                             {"settings", "password", "smtp"},
                                             {"settings", "password", "monitor"},
                                             {"settings", "password", "mail", "extra"},
                                             {"settings", "password", "monitor", "a\x1b[2J"},
                                             {"settings", "reseal", "now"}}) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(WithInput("x\n", args).code, kExitUsage);
  }
  EXPECT_EQ(Value("Email", "Password"), "<missing>");
}

TEST_F(PasswordsTest, ResealSealsTheOldFormsAndLeavesSealedOnesAlone) {
  std::filesystem::create_directories(base_ + "etc");
  const std::string legacyKey(32, '\x33');
  PutBytes(keyPath_, legacyKey);
  std::filesystem::permissions(keyPath_, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_read);
  PutBytes(root_ + "KORVALManager.ini",
           "[Email]\r\nPassword=" + korval::testing::LegacyProtect("old mail", legacyKey) +
               "\r\n[Bridge]\r\nMonitorUser=upsmon\r\nMonitorPassword=plain-monitor\r\n");
  Result r = Ctl({"settings", "reseal"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  EXPECT_THAT(r.out, HasSubstr("sealed anew: 2 stored passwords"));
  const std::string mail = Value("Email", "Password");
  const std::string monitor = Value("Bridge", "MonitorPassword");
  EXPECT_TRUE(IsSealed(mail));
  EXPECT_TRUE(IsSealed(monitor));
  std::filesystem::remove(keyPath_);  // the old key retired
  EXPECT_EQ(RevealSecret(mail, keyPath_).value.value_or(""), "old mail");
  EXPECT_EQ(RevealSecret(monitor, keyPath_).value.value_or(""), "plain-monitor");

  r = Ctl({"settings", "reseal"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  EXPECT_THAT(r.out, HasSubstr("sealed anew: 0 stored passwords"));
  EXPECT_EQ(Value("Email", "Password"), mail);

  // A value that no longer opens stays as it is, and the run says so.
  PutBytes(root_ + "KORVALManager.ini",
           "[Email]\r\nPassword=enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n");
  r = Ctl({"settings", "reseal"});
  EXPECT_EQ(r.code, kExitFailed);
  EXPECT_THAT(r.err, HasSubstr("the mail password stays as it is"));
  EXPECT_EQ(Value("Email", "Password"), "enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAA");
}

}  // namespace
}  // namespace korval::ctl::testing
