// The mail password against the users who may and may not read it, as real
// processes of throw-away users (numeric ids that no account on the machine
// has), each in a mount namespace of its own: a member of the data root's
// group sets the password and cannot read it back, the service's user can,
// and Herald run as the service's user logs in to a real SMTP server with it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "common/formats/ini_file.h"
#include "common/platform/secret.h"
#include "tests/mailer/mail_fixture.h"

namespace korval {
namespace {

using namespace std::chrono_literals;
using testing::GetBytes;
using testing::PutBytes;
using testing::TempFolder;

constexpr uid_t kServiceUid = 64571;  // stands for korval
constexpr gid_t kGroup = 64571;       // the data root's group
constexpr uid_t kMemberUid = 64572;   // a member of that group
constexpr int kPort = 2525;

// Runs body in a child as uid with the group as primary and supplementary
// group, in a private mount namespace; the child's exit status (body's
// result), or -1.
int RunAs(uid_t uid, const std::function<int()>& body, const std::string& output = "/dev/null") {
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    const gid_t groups[] = {kGroup};
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        setgroups(1, groups) != 0 || setresgid(kGroup, kGroup, kGroup) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(120);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

class SealedPassword : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "processes of other users need root";
    if (std::string missing = testing::SmtpServerMissing(); !missing.empty())
      GTEST_SKIP() << missing;
    // Others must pass through the test's folders, as through /etc and /var/lib.
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    root = folder / "";
    host = testing::OwnLoopbackAddress();
    folders = testing::MakeHeraldFolders(root);
    folders.keyFile = root + "etc/secret.key";
    // As the installation leaves them: the pair made by root, its private
    // half the service user's; the data root the group's.
    ASSERT_EQ(EnsureSealKeys(folders.keyFile, kServiceUid), "");
    ASSERT_EQ(chown(folders.dataRoot.c_str(), 0, kGroup), 0);
    ASSERT_EQ(chmod(folders.dataRoot.c_str(), 02770), 0);
    certificates = testing::MakeCertificates(root, host);
    ASSERT_FALSE(certificates.caFile.empty());
    const std::string settings = folders.dataRoot + "KORVALManager.ini";
    PutBytes(settings, "[Main]\r\nDefLang=English\r\n[Email]\r\nEnable=1\r\nSMTP=" + host +
                           "\r\nPort=" + std::to_string(kPort) +
                           "\r\nUserName=mailer\r\nUsePasd=1\r\nSender=ups@example.com\r\n"
                           "SendTo=ops@example.com\r\nCAFile=" +
                           certificates.caFile + "\r\n");
    ASSERT_EQ(chown(settings.c_str(), 0, kGroup), 0);
    ASSERT_EQ(chmod(settings.c_str(), 0660), 0);
  }

  std::string Settings() const { return folders.dataRoot + "KORVALManager.ini"; }
  // The server of the settings, as the dialog and korvalctl bind the password.
  SealBinding Binding() const {
    return MailPasswordBinding(host, kPort, "mailer", certificates.caFile);
  }
  std::string StoredPassword() const {
    IniFile ini;
    ini.Load(Settings());
    return ini.GetString("Email", "Password");
  }

  TempFolder folder;
  std::string root;
  std::string host;
  testing::HeraldFolders folders;
  testing::Certificates certificates;
};

TEST_F(SealedPassword, AMemberSetsItButOnlyTheServiceUserReadsItAndHeraldLogsInWithIt) {
  const std::string password = "S3cret Pw";
  // The member sets the password as the dialog and korvalctl do.
  ASSERT_EQ(RunAs(kMemberUid,
                  [&] {
                    const SecretResult sealed = ProtectSecret(password, folders.keyFile, Binding());
                    IniFile ini;
                    if (!sealed.value || !ini.Load(Settings()))
                      return 1;
                    ini.SetString("Email", "Password", *sealed.value);
                    return ini.Save(Settings()) ? 0 : 2;
                  }),
            0);
  const std::string stored = StoredPassword();
  EXPECT_TRUE(IsSealed(stored)) << stored;
  EXPECT_EQ(GetBytes(Settings()).find(password), std::string::npos);

  // The member cannot read it back: not through the library, not through the key file.
  EXPECT_EQ(RunAs(kMemberUid,
                  [&] {
                    if (CanRevealSealed(folders.keyFile))
                      return 1;
                    if (RevealSecret(stored, folders.keyFile, Binding()).value)
                      return 2;
                    const int fd = open(SealPrivateKeyPath(folders.keyFile).c_str(), O_RDONLY);
                    return fd < 0 ? 0 : 3;
                  }),
            0);
  // The service's user can.
  EXPECT_EQ(RunAs(kServiceUid,
                  [&] {
                    const SecretResult opened = RevealSecret(stored, folders.keyFile, Binding());
                    return opened.value && *opened.value == password ? 0 : 1;
                  }),
            0);

  // Herald's mail mode as the service runs it: its user, its environment.
  testing::SmtpServer server(
      host, kPort,
      {"--tls", "starttls", "--cert", certificates.certFile, "--key", certificates.keyFile,
       "--auth", "LOGIN", "--auth-required", "--password", password},
      root);
  ASSERT_TRUE(server.ready()) << server.Log();
  const std::vector<std::string> environment = testing::HeadlessEnvironment(folders);
  const auto runHerald = [&] {
    std::vector<char*> argv = {const_cast<char*>(folders.herald.c_str()), const_cast<char*>("0"),
                               nullptr};
    std::vector<char*> envp;
    for (const std::string& e : environment)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (chdir(root.c_str()) != 0)
      return 126;
    execve(argv[0], argv.data(), envp.data());
    return 127;
  };
  // The member's own Herald cannot log in: it says so and sends no password.
  EXPECT_NE(RunAs(kMemberUid, runHerald, root + "member-herald.out"), 0)
      << GetBytes(root + "member-herald.out");
  EXPECT_NE(GetBytes(root + "member-herald.out").find("sealed for the service's user"),
            std::string::npos)
      << GetBytes(root + "member-herald.out");
  EXPECT_EQ(server.AuthAttempts(), 0) << server.AuthLog();

  ASSERT_EQ(RunAs(kServiceUid, runHerald, root + "herald.out"), 0) << GetBytes(root + "herald.out");
  ASSERT_TRUE(server.WaitForMails(1)) << server.Log();
  EXPECT_EQ(server.Mails()[0].Field("user"), "mailer");
  EXPECT_EQ(server.AuthAttempts(), 1) << server.AuthLog();
  EXPECT_EQ(StoredPassword(), stored) << "the service's save keeps the sealed text";
}

}  // namespace
}  // namespace korval
