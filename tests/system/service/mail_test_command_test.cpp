// "korvalctl mail test" as an administrator runs it over ssh: the real
// service host in namespaces of its own, the real Herald it starts, and a
// real SMTP server (aiosmtpd) in the service's network; korvalctl from
// outside, on the same data root. Each outcome with its exit status: sent,
// refused (the one recipient refused), mail off, and no service at all.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "tests/support/service_namespace.h"
#include "tests/support/temp_folder.h"

namespace korval::service_testing {
namespace {

using korval::testing::TempFolder;

// The SMTP server inside the service's network namespace; ended at the end.
class SmtpServer {
 public:
  // Runs python3 through nsenter, which enters only the network namespace of the process whose pid
  // is given as text in network; files stay those of the test. The folder must end in a slash,
  // since file names are appended to it directly.
  SmtpServer(const std::string& network, const std::string& folder,
             std::vector<std::string> options) {
    std::vector<std::string> argv = {"/usr/bin/nsenter",
                                     "-t",
                                     network,
                                     "-n",
                                     "/usr/bin/python3",
                                     KORVAL_SMTP_SERVER,
                                     "--host",
                                     "127.0.0.25",
                                     "--port",
                                     "2525",
                                     "--out",
                                     folder + "mails/",
                                     "--ready",
                                     folder + "server.ready"};
    // The caller's options go behind the fixed ones, so a test can add a refusal without restating
    // address and port.
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<char*> args;
    // The pointers lead into the strings of argv, so argv must stay unchanged until the spawn. The
    // null pointer ends the list for posix_spawn.
    for (auto& word : argv)
      args.push_back(word.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (folder + "server.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Actions run in the order they were added: descriptor 1 must already be the log when 2 is
    // made a copy of it, or errors would go to the test's own output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~SmtpServer() {
    // A pid of -1 would make kill signal every process the user may signal, and 0 the test's own
    // process group.
    if (pid_ <= 0)
      return;
    kill(pid_, SIGTERM);
    // Polls up to 100 times, 50 ms apart, so the server has about 5 s to end after SIGTERM.
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(50ms);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and reap the same child a second time.
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

 private:
  pid_t pid_ = -1;
};

// The exit status of a command, or -1 when it did not exit normally, with its standard output and
// errors in one text.
struct Ran {
  int code;
  std::string output;
};

class MailTestCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns from SetUp, and googletest then leaves out the test body, so missing
    // tools do not count as failures.
    if (std::string why = ServiceNamespace::Unavailable(); !why.empty())
      GTEST_SKIP() << why;
    if (access("/usr/bin/python3", X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "the SMTP server needs /usr/bin/python3 with python3-aiosmtpd";
    if (access("/usr/bin/nsenter", X_OK) != 0)
      GTEST_SKIP() << "nsenter (util-linux) is missing";
    fs::create_directories(program_);
    fs::create_directories(data_);
    fs::create_directories(base_ / "mails");
    // The service runs from copies in the test's own folder, while korvalctl is run straight from
    // the build folder.
    for (const char* name : {"KORVALsvc", "KORVALcore", "Herald"})
      fs::copy_file(std::string(KORVAL_BIN_DIR) + name, program_ + name);
    for (const auto& entry : fs::directory_iterator(KORVAL_BIN_DIR))
      if (entry.path().extension() == ".txt")
        fs::copy_file(entry.path(), program_ + entry.path().filename().string());
    // Address and port are those SmtpServer listens on. Mail starts switched off, so each test
    // that needs it must run mail set first.
    PutBytes(data_ + "KORVALManager.ini",
             "[Main]\r\nDefLang=English\r\n[Email]\r\nEnable=0\r\nSMTP=127.0.0.25\r\n"
             "Port=2525\r\nSender=ups@example.com\r\nSendTo=ops@example.com\r\n");
  }

  // The service must come first: its pid is the way into the network namespace where the SMTP
  // server has to listen. Returning only after server.ready exists keeps a test from sending
  // before the server is there.
  void StartService(std::vector<std::string> serverOptions = {}) {
    service_.emplace(program_, data_);
    ASSERT_TRUE(WaitFor([&] { return service_->Service() != 0; }, 10s));
    server_.emplace(std::to_string(service_->Service()), std::string(base_.path()),
                    std::move(serverOptions));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(base_ / "server.ready"); }, 20s))
        << GetBytes(base_ / "server.log");
  }

  // The arguments go to the shell unquoted, so one string gives several words. Each call
  // overwrites korvalctl.out, so the output is that of the latest run alone.
  Ran Korvalctl(const std::string& arguments) {
    const std::string output = base_ / "korvalctl.out";
    const std::string command = std::string(KORVAL_BIN_DIR) + "korvalctl --root " + data_ + " " +
                                arguments + " >" + output + " 2>&1";
    const int status = std::system(command.c_str());
    // The value of system is a wait status, not the exit code: an exit with 1 arrives as 256 on
    // Linux, and WEXITSTATUS turns it back into 1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, GetBytes(output)};
  }

  // Members are built in this order and destroyed in reverse: the paths need base_, and the SMTP
  // server ends before the service whose network it uses, with the folder last.
  TempFolder base_;
  std::string program_ = base_ / "bin/";
  std::string data_ = base_ / "data/";
  std::optional<ServiceNamespace> service_;
  std::optional<SmtpServer> server_;
};

TEST_F(MailTestCommand, SentAfterMailSetTurnedMailOn) {
  StartService();
  // Mail was off when the service started: mail test's command 5 makes the
  // service read the switch that mail set turned on.
  ASSERT_EQ(Korvalctl("mail set --enable 1").code, 0);
  // Taken after mail set, so the 60 s limit covers mail test alone.
  const auto start = std::chrono::steady_clock::now();
  const Ran r = Korvalctl("mail test");
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("the test mail has been sent"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(base_ / "mails/001.eml")) << GetBytes(base_ / "server.log");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST_F(MailTestCommand, FailsWhenTheOneRecipientIsRefused) {
  // This is the SendTo address of the settings, so no recipient is left that the server accepts.
  StartService({"--refuse-rcpt", "ops@example.com"});
  ASSERT_EQ(Korvalctl("mail set --enable 1").code, 0);
  const Ran r = Korvalctl("mail test");
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_NE(r.output.find("the test mail was not sent"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("ops@example.com"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(base_ / "mails/001.eml"));
}

TEST_F(MailTestCommand, SaysThatMailIsOff) {
  StartService();
  // The SMTP server is up and would accept the mail, so the switch is what makes this fail.
  const Ran r = Korvalctl("mail test");
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_NE(r.output.find("mail is off: korvalctl mail set --enable 1"), std::string::npos)
      << r.output;
}

TEST_F(MailTestCommand, SaysThatNoServiceAnswered) {
  // No StartService here: mail set has to succeed by itself on the data root.
  ASSERT_EQ(Korvalctl("mail set --enable 1").code, 0);
  // Starts mail test without a command file from before; remove does not fail when there is none.
  fs::remove(data_ + "Cmdbuffer.Dat");
  const auto start = std::chrono::steady_clock::now();
  const Ran r = Korvalctl("mail test");
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_NE(r.output.find("the service did not answer: is it running?"), std::string::npos)
      << r.output;
  // Nobody takes command 5: no need to wait for a test mail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace korval::service_testing
