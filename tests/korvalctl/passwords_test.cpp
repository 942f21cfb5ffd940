// korvalctl settings password and reseal: a member stores the mail password
// and the bridge's monitor login sealed and bound, and what an older version
// stored ("seal1:", "enc1:" or plainly) is bound to what is configured now.
#include <gmock/gmock.h>

#include <sstream>

#include "common/formats/ini_file.h"
#include "common/platform/secret.h"
#include "tests/common/legacy_secret.h"
#include "tests/korvalctl/ctl_fixture.h"

namespace korval::ctl::testing {
namespace {

using ::testing::HasSubstr;

// Stores, removes and rebinds the mail and monitor passwords by running korvalctl, then reads the
// outcome back from KORVALManager.ini on disk. WithInput hands the password to the command as its
// input, Value fetches the stored text, and RevealSecret opens that text with the key file and a
// binding built by the test. A value that opens under its own binding and stays shut under the
// other shows what it was bound to. SetUp has to point the inherited keyPath_ below base_ before a
// command runs, since commands and checks must use the same key.
class PasswordsTest : public CtlTest {
 protected:
  void SetUp() override {
    // The ini names a mail server but no port and no user name, so the mail password is expected
    // to be bound to port 25 and an empty user.
    keyPath_ = base_ + "etc/secret.key";
    PutBytes(root_ + "KORVALManager.ini",
             "[Main]\r\nPopMsg=1\r\n[Email]\r\nSMTP=mail.example.com\r\n");
  }
  // Loads the file anew at each call, so it sees what the last command wrote. The fallback
  // "<missing>" tells an absent key from one that is present but empty.
  std::string Value(const char* section, const char* key) const {
    IniFile ini;
    ini.Load(root_ + "KORVALManager.ini");
    return ini.GetString(section, key, "<missing>");
  }
  // in_ points at a stream local to this call. It is set back to null before the return, or a
  // later Ctl would read from a destroyed stream.
  Result WithInput(const std::string& input, std::vector<std::string> args) {
    std::istringstream in(input);
    in_ = &in;
    Result r = Ctl(std::move(args));
    in_ = nullptr;
    return r;
  }
};

TEST_F(PasswordsTest, MailAndMonitorPasswordsAreStoredSealed) {
  // The input ends in CRLF and holds a blank inside: the line ending must go, the blank must stay,
  // as the revealed "mail Pw" shows.
  Result r = WithInput("mail Pw\r\n", {"settings", "password", "mail"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  const std::string mail = Value("Email", "Password");
  EXPECT_TRUE(IsBound(mail)) << mail;
  EXPECT_THAT(r.out, HasSubstr("sealed for mail.example.com:25 as "));
  EXPECT_EQ(RevealSecret(mail, keyPath_, MailPasswordBinding("mail.example.com", 25, "", ""))
                .value.value_or(""),
            "mail Pw");
  // Searches the whole file, not just the Password key, so plain text left anywhere in it would be
  // found.
  EXPECT_EQ(GetBytes(root_ + "KORVALManager.ini").find("mail Pw"), std::string::npos);
  EXPECT_EQ(Value("Email", "SMTP"), "mail.example.com");

  r = WithInput("upsmon-secret\n", {"settings", "password", "monitor", "upsmon"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  EXPECT_THAT(r.out, HasSubstr("next start"));
  EXPECT_EQ(Value("Bridge", "MonitorUser"), "upsmon");
  EXPECT_EQ(RevealSecret(Value("Bridge", "MonitorPassword"), keyPath_, MonitorPasswordBinding())
                .value.value_or(""),
            "upsmon-secret");

  // Both open for what is configured; a change of the server parts the mail
  // password from it, and settings password and status say so.
  r = Ctl({"settings", "password"});
  EXPECT_THAT(r.out, HasSubstr("mail password: bound to mail.example.com:25 as \n"));
  EXPECT_THAT(r.out, HasSubstr("monitor password: bound to the bridge's monitor use\n"));
  // While both passwords fit the configuration, status does not mention them at all.
  EXPECT_EQ(Ctl({"status"}).out.find("password"), std::string::npos);
  IniFile ini;
  ini.Load(root_ + "KORVALManager.ini");
  // Edits the ini behind the command's back: the sealed value stays the same and only the server
  // it is compared with changes.
  ini.SetString("Email", "SMTP", "evil.example.net");
  ini.Save(root_ + "KORVALManager.ini");
  const std::string elsewhere = std::string("mail password: ") + kMailBoundElsewhere + "\n";
  EXPECT_THAT(Ctl({"settings", "password"}).out, HasSubstr(elsewhere));
  EXPECT_THAT(Ctl({"status"}).out, HasSubstr(elsewhere));

  // An empty line removes the password.
  ASSERT_EQ(WithInput("\n", {"settings", "password", "mail"}).code, kExitOk);
  // The key remains with an empty value; had it been deleted, Value would return "<missing>".
  EXPECT_EQ(Value("Email", "Password"), "");
}

TEST_F(PasswordsTest, WrongWordsAreUsageErrors) {
  // Unknown password name, monitor without its user, one word too many, a user name with a
  // terminal escape, and an argument to reseal, which takes none.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"settings", "password", "smtp"},
                                             {"settings", "password", "monitor"},
                                             {"settings", "password", "mail", "extra"},
                                             {"settings", "password", "monitor", "a\x1b[2J"},
                                             {"settings", "reseal", "now"}}) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(WithInput("x\n", args).code, kExitUsage);
  }
  // A password line was offered on the input in each of these runs, yet no key was created.
  EXPECT_EQ(Value("Email", "Password"), "<missing>");
}

TEST_F(PasswordsTest, ResealBindsTheOldFormsAndLeavesBoundOnesAlone) {
  std::filesystem::create_directories(base_ + "etc");
  // The key is fixed because the test itself has to produce an "enc1:" value with it, one that the
  // command must later open.
  const std::string legacyKey(32, '\x33');
  PutBytes(keyPath_, legacyKey);
  std::filesystem::permissions(keyPath_, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_read);
  // Must come before the cases below are built: the second one seals with the public key file read
  // from SealPublicKeyPath.
  ASSERT_EQ(EnsureSealKeys(keyPath_), "");
  // Has to name the same server, port and user as the ini written in the loop, or the resealed
  // mail password would not open here.
  const SealBinding server = MailPasswordBinding("smtp.example.org", 587, "ups@example.org", "");
  struct Case {
    const char* what;
    std::string mail;
    std::string monitor;
  } cases[] = {
      {"enc1 and plain", korval::testing::LegacyProtect("old mail", legacyKey), "plain-monitor"},
      {"seal1 twice",
       korval::testing::LegacySeal("old mail", GetBytes(SealPublicKeyPath(keyPath_))),
       korval::testing::LegacySeal("plain-monitor", GetBytes(SealPublicKeyPath(keyPath_)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutBytes(root_ + "KORVALManager.ini",
             "[Email]\r\nSMTP=smtp.example.org\r\nPort=587\r\nUserName=ups@example.org\r\n"
             "Password=" +
                 c.mail + "\r\n[Bridge]\r\nMonitorUser=upsmon\r\nMonitorPassword=" + c.monitor +
                 "\r\n");
    EXPECT_THAT(Ctl({"status"}).out, HasSubstr("mail password: of an older form"));
    Result r = Ctl({"settings", "reseal"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_THAT(r.out,
                HasSubstr("mail password bound to smtp.example.org:587 as ups@example.org\n"));
    EXPECT_THAT(r.out, HasSubstr("monitor password bound to the bridge's monitor use\n"));
    EXPECT_THAT(r.out, HasSubstr("bound anew: 2 stored passwords"));
    const std::string mail = Value("Email", "Password");
    const std::string monitor = Value("Bridge", "MonitorPassword");
    EXPECT_EQ(RevealSecret(mail, keyPath_, server).value.value_or(""), "old mail");
    EXPECT_EQ(RevealSecret(monitor, keyPath_, MonitorPasswordBinding()).value.value_or(""),
              "plain-monitor");
    // Crosses the two bindings: a stored value moved to the other password's key must not open
    // there.
    EXPECT_FALSE(RevealSecret(mail, keyPath_, MonitorPasswordBinding()).value);
    EXPECT_FALSE(RevealSecret(monitor, keyPath_, server).value);

    // A second run finds nothing to do. The mail value is compared as stored text, so sealing the
    // same password afresh would be noticed too.
    r = Ctl({"settings", "reseal"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_THAT(r.out, HasSubstr("bound anew: 0 stored passwords"));
    EXPECT_EQ(Value("Email", "Password"), mail);
    // Root's run retires the older forms once all are bound; the next case
    // starts before that.
    EXPECT_EQ(OldFormsRetired(keyPath_), geteuid() == 0);
    std::filesystem::remove(base_ + "etc/seal.bound");
  }
  std::filesystem::remove(keyPath_);  // the old key retired

  // A value that no longer opens stays as it is, and the run says so.
  PutBytes(root_ + "KORVALManager.ini",
           "[Email]\r\nPassword=enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n");
  // The remaining value cannot be opened, so reseal exits with kExitFailed and must leave the text
  // in place rather than empty or replace it.
  const Result r = Ctl({"settings", "reseal"});
  EXPECT_EQ(r.code, kExitFailed);
  EXPECT_THAT(r.err, HasSubstr("the mail password stays as it is"));
  EXPECT_EQ(Value("Email", "Password"), "enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAA");
}

}  // namespace
}  // namespace korval::ctl::testing
