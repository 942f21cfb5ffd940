// The [Email] section: the load rules, a save that keeps the rest of the file
// and never writes a plain password, and the mail mode's save.
#include "mailer/mail_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/formats/ini_file.h"
#include "common/platform/secret.h"
#include "tests/common/legacy_secret.h"
#include "tests/support/temp_folder.h"

namespace korval::mailer {
namespace {

using testing::GetBytes;
using testing::PutBytes;
using testing::TempFolder;

// Tests of loading and saving the [Email] section against real files, where each test gets a fresh
// temporary folder with its own settings file and key path. A test writes the raw file, loads it,
// changes the record and saves. It then checks the result through a new load, through Key or in
// the raw bytes. The password origin returned by a load goes back into the save together with the
// data, because an empty password field alone doesn't show whether a stored password must be kept.
// Neither file exists until a test or a call creates it.
class MailSettingsTest : public ::testing::Test {
 protected:
  // Must stay the first member: the initialisers of ini and key below use it, and members are
  // built in order of declaration.
  TempFolder folder;
  std::string ini = folder / "KORVALManager.ini";
  std::string key = folder / "secret.key";

  // Reads the file from disk on each call, so it sees what the last save wrote and not what a
  // loaded record holds. The "<missing>" default keeps an absent key from passing for an empty
  // value.
  std::string Key(const std::string& name) const {
    IniFile file;
    file.Load(ini);
    return file.GetString("Email", name, "<missing>");
  }
};

// Flags keep their low 8 bits and the port its low 32: 257 is 0x101 and gives 1, -255 ends in the
// byte 0x01 and also gives 1, while 4294967296 is 2^32 and gives 0. Text that is no number falls
// back to the default, 0 for a flag and 25 for the port. Out-of-range values such as port -5 or
// Enable=2 are loaded as they are.
TEST_F(MailSettingsTest, LoadKeepsLowBitsAndDefaults) {
  struct Case {
    const char* email;
    int enable, usePasd, tableFormat;
    int32_t port;
  } cases[] = {
      {"", 0, 0, 0, 25},
      {"Enable=1\r\nUsePasd=1\r\nTableFormat=1\r\nPort=587\r\n", 1, 1, 1, 587},
      {"Enable=2\r\nTableFormat=5\r\n", 2, 0, 5, 25},
      {"Enable=257\r\nUsePasd=-255\r\nPort=-5\r\n", 1, 1, 0, -5},
      {"Port=4294967296\r\n", 0, 0, 0, 0},  // all 32 low bits of a larger number
      {"Enable=yes\r\nPort=abc\r\n", 0, 0, 0, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    PutBytes(ini, std::string("[Email]\r\n") + c.email);
    const std::optional<LoadedSettings> loaded = LoadMailSettings(ini, key);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->data.Enable, c.enable);
    EXPECT_EQ(loaded->data.UsePasd, c.usePasd);
    EXPECT_EQ(loaded->data.TableFormat, c.tableFormat);
    EXPECT_EQ(loaded->data.Port, c.port);
  }
}

TEST_F(MailSettingsTest, ASaveKeepsEveryOtherSectionAndKeyInPlace) {
  // [Email] stands between two other sections, so keys that are added must go into the middle of
  // the file. CAFile and Extra are not among the nine keys that the save writes, and have to
  // survive it.
  PutBytes(ini,
           "[Main]\r\nDefLang=Russian\r\nPopMsg=1\r\n[Email]\r\nCAFile=/etc/ca.pem\r\n"
           "Extra=kept\r\nEnable=2\r\n[Other]\r\nA=b\r\n");
  // The inode number shows how the file was written: a save through a temporary file and a rename
  // would leave a different inode under the same name.
  struct stat before {};
  stat(ini.c_str(), &before);
  LoadedSettings loaded = *LoadMailSettings(ini, key);
  loaded.data.SMTP = "mail.example.com";
  // An explicit 0 must be stored as 0 and not be replaced by the default of 25.
  loaded.data.Port = 0;
  loaded.data.SendTo = "a@example.com, b@example.com";
  const SaveResult saved = SaveMailSettings(ini, loaded.data, loaded.password, key);
  ASSERT_TRUE(saved.saved);
  EXPECT_EQ(saved.error, "");
  struct stat after {};
  stat(ini.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "rewritten in place";

  IniFile file;
  ASSERT_TRUE(file.Load(ini));
  EXPECT_EQ(file.GetString("Main", "DefLang"), "Russian");
  EXPECT_EQ(file.GetString("Main", "PopMsg"), "1");
  EXPECT_EQ(file.GetString("Other", "A"), "b");
  EXPECT_EQ(file.GetString("Email", "CAFile"), "/etc/ca.pem");
  EXPECT_EQ(file.GetString("Email", "Extra"), "kept");
  EXPECT_EQ(file.GetString("Email", "Enable"), "0") << "2 shows unticked and saves as 0";
  EXPECT_EQ(file.GetString("Email", "Port"), "0");
  EXPECT_EQ(file.GetString("Email", "SMTP"), "mail.example.com");
  EXPECT_EQ(file.GetString("Email", "TableFormat"), "0");
  EXPECT_EQ(file.GetString("Email", "Password"), "");
  // The nine keys in the order of the record.
  const std::string text = GetBytes(ini);
  // Starting at 0 works because [Main] opens the file, so even the first match lies further in.
  // The line break in front of each name lets it match only at the start of a line.
  size_t last = 0;
  for (const char* name : {"Enable=", "SMTP=", "UserName=", "UsePasd=", "Password=", "Port=",
                           "Sender=", "SendTo=", "TableFormat="}) {
    const size_t at = text.find(std::string("\r\n") + name);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
}

TEST_F(MailSettingsTest, APasswordIsOnlyEverWrittenProtected) {
  PutBytes(ini, "[Email]\r\nPassword=plain-Pw\r\n");
  LoadedSettings loaded = *LoadMailSettings(ini, key);
  EXPECT_EQ(loaded.data.Password, "plain-Pw") << "a plain value is the password";
  // The password has not been edited, yet the save must replace the plain text with a protected
  // value; only a value already protected is left alone.
  SaveResult saved = SaveMailSettings(ini, loaded.data, loaded.password, key);
  ASSERT_TRUE(saved.saved);
  const std::string stored = Key("Password");
  EXPECT_TRUE(IsProtected(stored));
  EXPECT_EQ(GetBytes(ini).find("plain-Pw"), std::string::npos);
  EXPECT_EQ(LoadMailSettings(ini, key)->data.Password, "plain-Pw");

  // Unchanged, the stored text stays as it is.
  loaded = *LoadMailSettings(ini, key);
  ASSERT_TRUE(SaveMailSettings(ini, loaded.data, loaded.password, key).saved);
  EXPECT_EQ(Key("Password"), stored);

  // A public key that others could replace: the password is not saved, the
  // old value stays.
  loaded.data.Password = "new-Pw";
  // Mode 0664 adds write permission for the group. The chmod comes after the saves above because
  // it needs an existing key file.
  chmod(SealPublicKeyPath(key).c_str(), 0664);
  saved = SaveMailSettings(ini, loaded.data, loaded.password, key);
  // The two results are separate: saved says that the file was written, error that the password
  // was left out of it.
  EXPECT_TRUE(saved.saved);
  EXPECT_NE(saved.error, "");
  EXPECT_EQ(Key("Password"), stored);
  EXPECT_EQ(GetBytes(ini).find("new-Pw"), std::string::npos);
}

TEST_F(MailSettingsTest, ADamagedPasswordIsReportedNeverUsedAndKept) {
  PutBytes(ini, "[Email]\r\nPassword=enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n");
  const LoadedSettings loaded = *LoadMailSettings(ini, key);
  EXPECT_EQ(loaded.data.Password, "");
  EXPECT_NE(loaded.password.error, "");
  // The field is empty because the value did not open, so saving it unchanged must not overwrite
  // the stored text.
  ASSERT_TRUE(SaveMailSettings(ini, loaded.data, loaded.password, key).saved);
  EXPECT_EQ(Key("Password"), "enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
}

// A member's dialog: the password is sealed for the service, which this user
// is not. Nothing is wrong, the field shows empty, and a save that leaves it
// so keeps the stored password instead of erasing it.
TEST_F(MailSettingsTest, APasswordSealedForTheServiceIsKeptByAnotherUsersSave) {
  // The binding has to match the file written next: the same host, port 25 because the file has no
  // Port key and 25 is the default, and no user name or CA file.
  const std::string sealed =
      *ProtectSecret("service-Pw", key, MailPasswordBinding("mail.example.com", 25, "", "")).value;
  PutBytes(ini, "[Email]\r\nSMTP=mail.example.com\r\nUsePasd=1\r\nPassword=" + sealed + "\r\n");
  // Moving the private half away puts this process in the position of a user who cannot read it.
  // It is renamed and not deleted, since the end of the test needs it again.
  std::filesystem::rename(SealPrivateKeyPath(key), folder / "service-only.key");
  LoadedSettings loaded = *LoadMailSettings(ini, key);
  EXPECT_TRUE(loaded.password.sealedForService);
  EXPECT_EQ(loaded.password.error, "");
  EXPECT_EQ(loaded.data.Password, "");
  loaded.data.Sender = "ups@example.com";
  ASSERT_TRUE(SaveMailSettings(ini, loaded.data, loaded.password, key).saved);
  EXPECT_EQ(Key("Password"), sealed);
  EXPECT_EQ(Key("Sender"), "ups@example.com");

  // A new password typed in is sealed with the public half alone.
  loaded = *LoadMailSettings(ini, key);
  loaded.data.Password = "member-Pw";
  ASSERT_TRUE(SaveMailSettings(ini, loaded.data, loaded.password, key).saved);
  EXPECT_NE(Key("Password"), sealed);
  // With the private half back, the new password opens, which shows that it was sealed for the
  // same key pair and bound to the server in the file.
  std::filesystem::rename(folder / "service-only.key", SealPrivateKeyPath(key));
  EXPECT_EQ(LoadMailSettings(ini, key)->data.Password, "member-Pw");
}

// The first mail mode binds an older value to the server configured then,
// and says so once.
TEST_F(MailSettingsTest, TheOldFormsAreBoundByTheNextSave) {
  const std::string legacyKey(32, '\x21');
  PutBytes(key, legacyKey);
  chmod(key.c_str(), 0640);
  // Has to run before the forms are built, as the second one is sealed with the public key file
  // made here. The old key is already in place and must not make the call fail.
  ASSERT_EQ(EnsureSealKeys(key), "");
  const std::string server =
      "[Email]\r\nSMTP=smtp.example.org\r\nPort=587\r\nUserName=ups@example.org\r\n";
  const std::string forms[] = {testing::LegacyProtect("old-Pw", legacyKey),
                               testing::LegacySeal("old-Pw", GetBytes(SealPublicKeyPath(key))),
                               "old-Pw"};
  for (const std::string& old : forms) {
    SCOPED_TRACE(old.substr(0, 6));
    PutBytes(ini, server + "Password=" + old + "\r\n");
    EXPECT_EQ(LoadMailSettings(ini, key)->data.Password, "old-Pw");
    // Loads and saves in one call. The old value carries no binding, so it is bound to the host,
    // port and user name now in the file, and bound reports them as text.
    SaveResult saved = NormalizeMailSettings(ini, key);
    ASSERT_TRUE(saved.saved);
    EXPECT_EQ(saved.bound, "smtp.example.org:587 as ups@example.org");
    EXPECT_TRUE(IsBoundTo(Key("Password"),
                          MailPasswordBinding("smtp.example.org", 587, "ups@example.org", "")))
        << Key("Password");
    EXPECT_EQ(LoadMailSettings(ini, key)->data.Password, "old-Pw");
    saved = NormalizeMailSettings(ini, key);
    EXPECT_EQ(saved.bound, "") << "bound once";
  }
  // The file now holds the value from the last round, resealed from plain text. It must open
  // without the old key.
  std::filesystem::remove(key);  // the old key retired
  EXPECT_EQ(LoadMailSettings(ini, key)->data.Password, "old-Pw");
}

// Another member rewrites the server, port, user name or CA file and keeps
// the stored password: it does not open, the mail mode must not log in with
// it, and it stays stored for the server it was set for.
TEST_F(MailSettingsTest, APasswordLeftBehindByAChangeOfTheServerDoesNotOpen) {
  PutBytes(folder / "ca.pem", "the administrator's CA");
  PutBytes(folder / "own.pem", "a member's own CA");
  const std::string ca = folder / "ca.pem";
  const std::string sealed =
      *ProtectSecret("Pw", key, MailPasswordBinding("smtp.example.org", 587, "ups", ca)).value;
  // Holds only what all cases share. Each case appends its own server keys, so every failing case
  // differs from the stored binding in a single field.
  const std::string base = "[Email]\r\nUsePasd=1\r\nPassword=" + sealed + "\r\n";
  struct Case {
    const char* what;
    std::string keys;
    bool opens;
  } cases[] = {
      {"as stored", "SMTP=smtp.example.org\r\nPort=587\r\nUserName=ups\r\nCAFile=" + ca, true},
      {"another host", "SMTP=evil.example.net\r\nPort=587\r\nUserName=ups\r\nCAFile=" + ca, false},
      {"another port", "SMTP=smtp.example.org\r\nPort=25\r\nUserName=ups\r\nCAFile=" + ca, false},
      {"another user", "SMTP=smtp.example.org\r\nPort=587\r\nUserName=x\r\nCAFile=" + ca, false},
      {"another CA",
       "SMTP=smtp.example.org\r\nPort=587\r\nUserName=ups\r\nCAFile=" + (folder / "own.pem"),
       false},
      {"no CA", "SMTP=smtp.example.org\r\nPort=587\r\nUserName=ups", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutBytes(ini, base + c.keys + "\r\n");
    const LoadedSettings loaded = *LoadMailSettings(ini, key);
    EXPECT_EQ(loaded.data.Password, c.opens ? "Pw" : "");
    EXPECT_EQ(loaded.password.boundElsewhere, !c.opens);
    EXPECT_EQ(loaded.password.error, c.opens ? "" : kMailBoundElsewhere);
    // The mail mode's save must not bind the password to the server now in the file; otherwise the
    // next load would open it for a server it was not set for.
    ASSERT_TRUE(NormalizeMailSettings(ini, key).saved);
    EXPECT_EQ(Key("Password"), sealed) << "kept for its own server";
  }
}

TEST_F(MailSettingsTest, TheMailModesSaveWritesTheFileAsItIsNow) {
  PutBytes(ini, "[Email]\r\nEnable=1\r\nPassword=plain-Pw\r\nTableFormat=7\r\n");
  const LoadedSettings atStart = *LoadMailSettings(ini, key);
  // The dialog saves a change while the mail mode waits for its tick.
  TMailData changed = atStart.data;
  changed.SMTP = "changed.example.com";
  ASSERT_TRUE(SaveMailSettings(ini, changed, atStart.password, key).saved);
  // Takes only the paths and no record, so it has to work from the file's present content and not
  // from atStart, which lacks the new SMTP value.
  ASSERT_TRUE(NormalizeMailSettings(ini, key).saved);
  EXPECT_EQ(Key("SMTP"), "changed.example.com") << "the newer save is not undone";
  EXPECT_EQ(Key("TableFormat"), "1");
  EXPECT_TRUE(IsSealed(Key("Password")));
}

TEST_F(MailSettingsTest, NoSettingsFileIsCreatedWithTheDefaults) {
  ASSERT_TRUE(SaveMailSettings(ini, TMailData{}, PasswordOrigin{}, key).saved);
  EXPECT_EQ(Key("Port"), "25");
  EXPECT_EQ(Key("Enable"), "0");
  // A missing file is created, but a missing parent folder is not: the save reports failure.
  EXPECT_FALSE(
      SaveMailSettings(folder / "missing/KORVALManager.ini", TMailData{}, PasswordOrigin{}, key)
          .saved);
}

// Three cases are told apart: no file gives neither a folder nor an error, an empty file is an
// error, and a file with a line gives that line without its line break.
TEST_F(MailSettingsTest, UserPathWithoutALineIsAnError) {
  TempFolder program;
  EXPECT_EQ(ReadStartUpFolders(program.path()).dataRoot, "");
  EXPECT_EQ(ReadStartUpFolders(program.path()).error, "");
  PutBytes(program / "UserPath.dat", "");
  EXPECT_NE(ReadStartUpFolders(program.path()).error, "");
  std::filesystem::remove(program / "UserPath.dat");
  // The name is found whatever its letter case. The file with the usual spelling is removed first,
  // so only this one can supply the answer.
  PutBytes(program / "userpath.DAT", "/var/lib/KORVALdesk/\r\n,");
  EXPECT_EQ(ReadStartUpFolders(program.path()).dataRoot, "/var/lib/KORVALdesk/");
}

}  // namespace
}  // namespace korval::mailer
