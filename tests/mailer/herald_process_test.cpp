// The real Herald in its mail mode, started as the service starts it: alone
// in a program folder, no display of any kind in its environment, against a
// real SMTP server on a loopback address of the test's own.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstring>

#include "common/formats/command_record.h"
#include "common/formats/ini_file.h"
#include "common/formats/mail_handover.h"
#include "common/platform/secret.h"
#include "tests/mailer/mail_fixture.h"

namespace korval {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::GetBytes;
using testing::HeraldFolders;
using testing::PutBytes;
using testing::SmtpServer;
using testing::TempFolder;

// One fixed port serves all the tests because each case takes a loopback address of its own; being
// above 1023, it needs no root to bind.
constexpr int kPort = 2525;

// Gives a test its own program folder, data root and server address, and the helpers to fill them.
// The order matters: write the settings and the event or digest file, start the server and check
// ready(), then start Herald and wait for it. Only after the wait are its output, the received
// mails and the files it leaves complete enough to compare.
class HeraldMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns before Fresh(), so root, host and folders stay empty. The test body does
    // not run then, but a derived SetUp() would go on unless it checks IsSkipped().
    if (std::string missing = testing::SmtpServerMissing(); !missing.empty())
      GTEST_SKIP() << missing;
    Fresh();
  }

  // A new program folder, data root and server address (for each case of a table).
  void Fresh() {
    // The counter gives "1/", "2/" and so on, so no case reads the output or result files of the
    // one before. The trailing slash is needed because paths are built by plain concatenation,
    // such as root + "herald.out".
    root = folder / (std::to_string(++cases) + "/");
    std::filesystem::create_directories(root);
    host = testing::OwnLoopbackAddress();
    folders = testing::MakeHeraldFolders(root);
  }

  // `extra` is appended inside the [Email] section, so it can only carry keys of that section,
  // each with its own line end. The password is written in plain form on purpose: Herald is
  // expected to replace it with a protected one. Of the two recipients one has a display name,
  // which makes the To header differ from the envelope.
  void WriteSettings(const std::string& extra) {
    PutBytes(folders.dataRoot + "KORVALManager.ini",
             "[Main]\r\nDefLang=English\r\n[Email]\r\nEnable=1\r\nSMTP=" + host +
                 "\r\nPort=" + std::to_string(kPort) +
                 "\r\nUserName=mailer\r\nPassword=plain-Pw\r\nSender=ups@example.com\r\n"
                 "SendTo=Ops Team <ops@example.com>, boss@example.com\r\n" +
                 extra);
  }

  // The options go to the server's command line. Callers have to check ready() before they start
  // Herald, since a server that is not yet listening would look like a failed connection.
  std::unique_ptr<SmtpServer> StartServer(std::vector<std::string> options = {}) {
    auto server = std::make_unique<SmtpServer>(host, kPort, options, root);
    return server;
  }

  // The mode is the only argument: "0" sends the test mail, "1" mails the digest or the last
  // event, and "7" stands in the tests for a mode that sends nothing. Both output and working
  // folder lie in the current case's root.
  std::unique_ptr<Child> StartHerald(const std::string& mode) {
    return std::make_unique<Child>(std::vector<std::string>{folders.herald, mode},
                                   testing::HeadlessEnvironment(folders), root + "herald.out",
                                   root);
  }

  // Reads the file anew at each call, so a call before Wait() may see only part of the output.
  // Streamed behind an assertion, it is evaluated only when that assertion fails.
  std::string Output() const { return GetBytes(root + "herald.out"); }

  TempFolder folder;
  int cases = 0;
  std::string root;
  std::string host;
  HeraldFolders folders;
};

// Format 0 gives HTML and 5 gives plain text, which shows that the text layout is not tied to the
// value 1. The name "Server <A>" has to arrive escaped in the first and unchanged in the second.
TEST_F(HeraldMailTest, AnEventMailInEachLayout) {
  struct Case {
    const char* tableFormat;
    const char* contentType;
    std::vector<std::string> bodyParts;
  } cases[] = {
      {"0",
       "text/html",
       {"<font color=black>Server &lt;A&gt;</font>", "<font color=black>Power failure</font>",
        "KORVAL Manager Event Report&nbsp;&nbsp;&nbsp;IP:&nbsp;"}},
      {"5",
       "text/plain",
       {"UPS Name: Server <A>\r\n", "Description: Power failure\r\n",
        "KORVAL Manager Event Report IP: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tableFormat);
    Fresh();
    WriteSettings(std::string("TableFormat=") + c.tableFormat + "\r\n");
    // Two events, of which the mail has to show the last line: the expected parts name "Server
    // <A>" and "Power failure", not UPS-B.
    PutBytes(folders.dataRoot + "LastEvent.Txt",
             "[11:00:00]  UPS-B >>  Battery low\r\n[12:00:01]  Server <A> >>  Power failure\r\n");
    // A known content of eight zero bytes, compared again after the run, so that a command written
    // by Herald would show.
    PutBytes(folders.dataRoot + "Cmdbuffer.Dat", std::string(8, '\0'));
    auto server = StartServer();
    ASSERT_TRUE(server->ready()) << server->Log();

    auto herald = StartHerald("1");
    ASSERT_EQ(herald->Wait(20s), 0) << Output();
    ASSERT_EQ(server->Mails().size(), 1u);
    const testing::ReceivedMail mail = server->Mails()[0];
    EXPECT_EQ(mail.Field("subject"), "KORVAL Manager Event");
    EXPECT_EQ(mail.Field("from"), "KORVAL Manager Event <ups@example.com>");
    EXPECT_EQ(mail.Field("to"), "Ops Team <ops@example.com>, boss@example.com");
    // The envelope holds bare addresses, while the To header above keeps "Ops Team" as it was
    // typed.
    EXPECT_EQ(mail.Field("envelope-to"), "ops@example.com boss@example.com");
    EXPECT_EQ(mail.Field("content-type"), c.contentType);
    EXPECT_EQ(mail.Field("charset"), "utf-8");
    EXPECT_EQ(mail.Field("mime-version"), "1.0");
    EXPECT_NE(mail.Field("date"), "");
    EXPECT_NE(mail.Field("message-id"), "");
    for (const std::string& part : c.bodyParts)
      EXPECT_NE(mail.body.find(part), std::string::npos) << mail.body;

    // The one save: the plain password now stands protected; no test-mail
    // command for the service, which would end this mail.
    IniFile ini;
    ASSERT_TRUE(ini.Load(folders.dataRoot + "KORVALManager.ini"));
    EXPECT_TRUE(IsProtected(ini.GetString("Email", "Password")));
    // The save rewrites the whole settings file, so a key of another section has to survive it.
    EXPECT_EQ(ini.GetString("Main", "DefLang"), "English");
    EXPECT_EQ(GetBytes(folders.dataRoot + "Cmdbuffer.Dat"), std::string(8, '\0'));
  }
}

// Mode "0" needs no LastEvent.Txt: "Mail Test" stands in for both the UPS name and the event text.
// The text layout is chosen so that the two lines can be matched as one string.
TEST_F(HeraldMailTest, TheTestMailNamesItselfInBothCells) {
  WriteSettings("TableFormat=1\r\n");
  auto server = StartServer();
  ASSERT_TRUE(server->ready()) << server->Log();
  ASSERT_EQ(StartHerald("0")->Wait(20s), 0) << Output();
  ASSERT_EQ(server->Mails().size(), 1u);
  EXPECT_NE(server->Mails()[0].body.find("UPS Name: Mail Test\r\nDescription: Mail Test\r\n"),
            std::string::npos);
}

// One server stays up for all four cases, and its connection count is checked once at the end; a
// single connection by one of the runs fails the test. The last case has a valid event, so only
// its mode can keep the mail back.
TEST_F(HeraldMailTest, NoEventMeansNoConnectionAtAll) {
  WriteSettings("");
  auto server = StartServer();
  ASSERT_TRUE(server->ready()) << server->Log();
  struct Case {
    const char* what;
    const char* mode;
    const char* lastEvent;  // nullptr: no file
  } cases[] = {{"no LastEvent.Txt", "1", nullptr},
               {"an empty one", "1", ""},
               {"a line without event text", "1", "[12:00:01]  UPS-A >>  \r\n"},
               {"another mode", "7", "[12:00:01]  UPS-A >>  Power failure\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one data root, as Fresh() is not called between them. Without the removal,
    // the file of an earlier case would remain where none is wanted; removing an absent file is no
    // error.
    std::filesystem::remove(folders.dataRoot + "LastEvent.Txt");
    if (c.lastEvent != nullptr)
      PutBytes(folders.dataRoot + "LastEvent.Txt", c.lastEvent);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(StartHerald(c.mode)->Wait(10s), 0) << Output();
    // The limit is tighter than the 10 s of the wait, so a run that ends properly but only after
    // some long pause fails as well.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  EXPECT_EQ(server->Connections(), 0);
}

// One accepted recipient is enough for status 0, yet the refused address and the server's 550 have
// to appear in the output. UsePasd=1 asks for a login, but without TLS the password must go
// neither to the server nor into the output.
TEST_F(HeraldMailTest, ARefusedRecipientIsReportedAndTheOthersStillGetTheMail) {
  WriteSettings("UsePasd=1\r\n");
  PutBytes(folders.dataRoot + "LastEvent.Txt", "[12:00:01]  UPS-A >>  Power failure\r\n");
  auto server = StartServer({"--refuse-rcpt", "boss@example.com"});
  ASSERT_TRUE(server->ready()) << server->Log();
  EXPECT_EQ(StartHerald("1")->Wait(20s), 0) << Output();
  EXPECT_NE(Output().find("boss@example.com"), std::string::npos) << Output();
  EXPECT_NE(Output().find("550"), std::string::npos) << Output();
  EXPECT_EQ(Output().find("plain-Pw"), std::string::npos);
  ASSERT_EQ(server->Mails().size(), 1u);
  EXPECT_EQ(server->Mails()[0].Field("envelope-to"), "ops@example.com");
  EXPECT_EQ(server->AuthAttempts(), 0) << "no TLS on this server: no password";
}

// With both recipients refused nobody gets the mail, and the status has to say so. It is kept as
// an optional and checked for a value first, so that a run without an exit status is not taken for
// a non-zero one.
TEST_F(HeraldMailTest, AMailThatDidNotGoEndsWithANonZeroStatus) {
  WriteSettings("");
  PutBytes(folders.dataRoot + "LastEvent.Txt", "[12:00:01]  UPS-A >>  Power failure\r\n");
  auto server = StartServer({"--refuse-rcpt", "boss@example.com", "--refuse-rcpt",
                             "ops@example.com"});
  ASSERT_TRUE(server->ready()) << server->Log();
  const std::optional<int> status = StartHerald("1")->Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(Output().find("550"), std::string::npos) << Output();
  EXPECT_TRUE(server->Mails().empty());
}

// The server's pause of 2 s after DATA opens the window for the signal. Waiting for the connection
// and then 300 ms puts SIGTERM inside it; Herald has to finish the mail and still end with status
// 0.
TEST_F(HeraldMailTest, SigtermEndsItOnlyAfterTheMailInProgress) {
  WriteSettings("");
  PutBytes(folders.dataRoot + "LastEvent.Txt", "[12:00:01]  UPS-A >>  Power failure\r\n");
  auto server = StartServer({"--data-delay", "2"});
  ASSERT_TRUE(server->ready()) << server->Log();
  auto herald = StartHerald("1");
  ASSERT_TRUE(testing::WaitFor([&] { return server->Connections() > 0; }, 10s));
  std::this_thread::sleep_for(300ms);  // well inside the server's pause after DATA
  herald->Signal(SIGTERM);
  EXPECT_EQ(herald->Wait(20s), 0) << Output();
  EXPECT_EQ(server->Mails().size(), 1u) << "the mail was not cut off";
}

// A digest as the service hands it over.
MailDigest ThreeEvents(uint64_t id) {
  MailDigest digest;
  digest.id = id;
  // The counts add up to 1 + 1 + 12 = 14 events, and the two rows with code 3 belong to different
  // devices, hence "14 events, 2 UPS on battery" in the subject. The byte \xff is not valid UTF-8
  // and tests its replacement in the mail. The third row has two different times, which the text
  // layout shows as a span.
  digest.rows = {
      {"2026-12-19T10:00:00+01:00", "2026-12-19T10:00:00+01:00", 1, 7001, 1, "10.0.0.1",
       "Server <A>", 3, "UPS running on battery"},
      {"2026-12-19T10:00:01+01:00", "2026-12-19T10:00:01+01:00", 1, 7002, 4, "10.0.0.4",
       "Rack \xff UPS", 3, "UPS running on battery"},
      {"2026-12-19T10:00:05+01:00", "2026-12-19T10:01:00+01:00", 12, 7001, 2, "10.0.0.2",
       "Card", 20, "Enterprise alarm"},
  };
  return digest;
}

// Both sources are present, and the digest has to win over LastEvent.Txt. One refused recipient
// makes the result mixed: the outcome is still Sent, with 250 for one address and 550 for the
// other.
TEST_F(HeraldMailTest, TheServicesDigestGoesAtOnceAndLeavesTheServersAnswerPerRecipient) {
  WriteSettings("TableFormat=1\r\n");
  PutBytes(folders.dataRoot + "LastEvent.Txt", "[12:00:01]  Other >>  Not this one\r\n");
  PutBytes(folders.dataRoot + kMailDigestFile, FormatDigest(ThreeEvents(41)));
  auto server = StartServer({"--refuse-rcpt", "boss@example.com"});
  ASSERT_TRUE(server->ready()) << server->Log();
  ASSERT_EQ(StartHerald("1")->Wait(20s), 0) << Output();
  // The plain password of the settings is bound to its server at this first
  // mail, and said so once; of the mail itself the service tells the outcome.
  EXPECT_EQ(Output(), "Herald: mail password bound to " + host + ":" + std::to_string(kPort) +
                          " as mailer\n")
      << "the service tells the outcome, once";

  ASSERT_EQ(server->Mails().size(), 1u);
  const testing::ReceivedMail mail = server->Mails()[0];
  EXPECT_EQ(mail.Field("subject"), "KORVAL Manager: 14 events, 2 UPS on battery");
  const std::string& body = mail.body;
  const size_t first = body.find("| group 7001 | Server <A> | 10.0.0.1 | UPS running on battery");
  // The three bytes are U+FFFD in UTF-8, the replacement character that takes the place of the
  // invalid \xff in the name.
  const size_t second = body.find("| group 7002 | Rack \xef\xbf\xbd UPS | 10.0.0.4 |");
  const size_t third = body.find("| Card | 10.0.0.2 | Enterprise alarm (12 times, 10:00:05-10:01:00)");
  EXPECT_NE(first, std::string::npos) << body;
  EXPECT_NE(second, std::string::npos) << body;
  EXPECT_NE(third, std::string::npos) << body;
  EXPECT_TRUE(first < second && second < third) << "oldest first";

  const auto result = ParseResult(GetBytes(folders.dataRoot + kMailResultFile));
  ASSERT_TRUE(result);
  // The result repeats the id of the digest, which ties the answer to the request it belongs to.
  EXPECT_EQ(result->id, 41u);
  EXPECT_EQ(result->outcome, MailOutcome::Sent);
  EXPECT_EQ(result->reply, "250 Message accepted");
  ASSERT_EQ(result->recipients.size(), 2u);
  EXPECT_EQ(result->recipients[0].address, "ops@example.com");
  EXPECT_EQ(result->recipients[0].code, 250);
  EXPECT_EQ(result->recipients[1].address, "boss@example.com");
  EXPECT_EQ(result->recipients[1].code, 550);
  EXPECT_FALSE(std::filesystem::exists(folders.dataRoot + kMailDigestFile)) << "taken";
}

// An unreachable server may be back later, so it counts as Transient; a 550 for every recipient
// would only be repeated, so it counts as Permanent. Both end with a non-zero status, and only the
// result file tells them apart.
TEST_F(HeraldMailTest, ADigestThatDidNotGoSaysWhetherATryLaterCanHelp) {
  struct Case {
    const char* what;
    std::vector<std::string> server;  // empty: no server at all
    MailOutcome outcome;
  } cases[] = {
      {"no server", {}, MailOutcome::Transient},
      {"every recipient refused",
       {"--refuse-rcpt", "boss@example.com", "--refuse-rcpt", "ops@example.com"},
       MailOutcome::Permanent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    WriteSettings("");
    PutBytes(folders.dataRoot + kMailDigestFile, FormatDigest(ThreeEvents(7)));
    // Stays null in the case without a server. Fresh() has just chosen a new address, so a server
    // of another case cannot answer there.
    std::unique_ptr<SmtpServer> server;
    if (!c.server.empty()) {
      server = StartServer(c.server);
      ASSERT_TRUE(server->ready()) << server->Log();
    }
    const std::optional<int> status = StartHerald("1")->Wait(30s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    const auto result = ParseResult(GetBytes(folders.dataRoot + kMailResultFile));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, c.outcome) << result->reply;
    EXPECT_NE(result->reply, "");
  }
}

TEST_F(HeraldMailTest, TheTestMailLeavesItsOutcomeForTheDialog) {
  WriteSettings("");
  auto server = StartServer({"--refuse-rcpt", "boss@example.com", "--refuse-rcpt",
                             "ops@example.com"});
  ASSERT_TRUE(server->ready()) << server->Log();
  EXPECT_NE(StartHerald("0")->Wait(20s), 0);
  // The test mail's outcome goes to a file of its own, kMailTestFile, apart from the result file
  // used for digests.
  auto outcome = ParseResult(GetBytes(folders.dataRoot + kMailTestFile));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->outcome, MailOutcome::Permanent);
  EXPECT_NE(outcome->reply.find("550"), std::string::npos) << outcome->reply;
}

TEST_F(HeraldMailTest, ADamagedPasswordIsReportedAndNeverSent) {
  // STARTTLS with LOGIN: the one server that would be given a password.
  const testing::Certificates certificates = testing::MakeCertificates(root, host);
  // Without certificates there would be no TLS, and then a missing login would prove nothing about
  // the damaged password.
  ASSERT_FALSE(certificates.caFile.empty());
  WriteSettings("UsePasd=1\r\nCAFile=" + certificates.caFile + "\r\n");
  IniFile ini;
  ini.Load(folders.dataRoot + "KORVALManager.ini");
  // Replaces the plain password that WriteSettings() has just written, which is why the file is
  // loaded and saved once more before Herald starts.
  ini.SetString("Email", "Password", "enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(ini.Save(folders.dataRoot + "KORVALManager.ini"));
  auto server = StartServer({"--tls", "starttls", "--cert", certificates.certFile, "--key",
                             certificates.keyFile, "--auth", "LOGIN"});
  ASSERT_TRUE(server->ready()) << server->Log();
  // The mail still goes, without a login: an unreadable password is reported in the output but
  // does not stop the sending.
  ASSERT_EQ(StartHerald("0")->Wait(20s), 0) << Output();
  EXPECT_NE(Output().find("cannot be read"), std::string::npos) << Output();
  ASSERT_EQ(server->Mails().size(), 1u);
  EXPECT_EQ(server->AuthAttempts(), 0) << server->AuthLog();
}

// Started without a mode argument, Herald opens its dialog. The offscreen platform lets it run
// with no display, and SIGTERM has to close it in an orderly way, with status 0.
TEST_F(HeraldMailTest, TheDialogSavesOnceAndClosesOnSigterm) {
  if (!KORVAL_HERALD_DIALOG)
    GTEST_SKIP() << "this build has no Qt programs";
  WriteSettings("");
  // The settings name English as the language, and the program folder holds no language file until
  // this copy. The path is joined from two adjacent literals, so the macro has to end with a
  // slash.
  std::filesystem::copy_file(KORVAL_LANG_DIR "English.txt", folders.program + "English.txt");
  std::vector<std::string> environment = testing::HeadlessEnvironment(folders);
  environment.push_back("QT_QPA_PLATFORM=offscreen");
  Child dialog({folders.herald}, environment, root + "herald.out", root);
  // The first tick saves: the plain password lands protected.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        // A new object for each poll, so that each check sees what is on disk at that moment.
        // Seeing the save also shows that the dialog is running before the signal is sent.
        IniFile ini;
        return ini.Load(folders.dataRoot + "KORVALManager.ini") &&
               IsProtected(ini.GetString("Email", "Password"));
      },
      10s))
      << Output();
  dialog.Signal(SIGTERM);
  EXPECT_EQ(dialog.Wait(10s), 0) << "closed, not killed\n" << Output();
}

// An empty UserPath.dat has to end the run with a non-zero status and a message that names the
// file.
TEST_F(HeraldMailTest, AnEmptyUserPathIsReported) {
  PutBytes(folders.program + "UserPath.dat", "");
  const std::optional<int> status = StartHerald("1")->Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(Output().find("UserPath.dat"), std::string::npos) << Output();
}

// The data root on a small file system of its own (a tmpfs in a mount
// namespace of this test process, which Herald and the server inherit), so
// that the disk can be filled for real.
class HeraldFullDiskTest : public HeraldMailTest {
 protected:
  // The base class comes first because it creates the folder that the tmpfs is mounted on. Tests
  // of this class must not call Fresh() afterwards: it would move the data root off the small
  // disk, and TearDown() would then unmount the wrong path.
  void SetUp() override {
    HeraldMailTest::SetUp();
    // A skip in the base SetUp() only returns from that function, so it has to be checked here
    // before anything is mounted.
    if (IsSkipped())
      return;
    if (geteuid() != 0)
      GTEST_SKIP() << "a tmpfs of the test's own needs root";
    // Making the whole tree private keeps the tmpfs from spreading back to the system's own mount
    // namespace. Both calls need privileges that a container may withhold even from root, hence a
    // skip and not a failure.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
    if (mount("tmpfs", folders.dataRoot.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    // Set only after the mount has succeeded, because TearDown() runs even when SetUp() has
    // skipped.
    mounted_ = true;
  }
  // Runs before the members are destroyed, so the temporary folder is no longer a mount point when
  // it is cleaned up. MNT_DETACH unmounts even if something still holds a file there.
  void TearDown() override {
    if (mounted_)
      umount2(folders.dataRoot.c_str(), MNT_DETACH);
  }
  // Fills the data root's disk, leaving about `left` bytes free.
  void Fill(size_t left) {
    // A new file name for each call, so a second Fill() adds to the first instead of truncating it
    // and giving its space back.
    const std::string path = folders.dataRoot + "filler" + std::to_string(++fillers_);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    struct statvfs disk {};
    ASSERT_EQ(fstatvfs(fd, &disk), 0);
    // Blocks available to ordinary users times the fragment size gives the free bytes.
    const size_t free = disk.f_bavail * disk.f_frsize;
    // With 1,040,384 bytes free and 16,384 to be left, 1,024,000 are allocated. The check avoids
    // both a wrap of the unsigned subtraction and a length of zero, which posix_fallocate()
    // rejects. Real blocks are needed here: a file merely extended in size would be sparse and
    // fill nothing.
    if (free > left) {
      ASSERT_EQ(posix_fallocate(fd, 0, static_cast<off_t>(free - left)), 0);
    }
    close(fd);
  }

  bool mounted_ = false;
  int fillers_ = 0;
};

// Herald has to reserve room for the result before it connects; if it cannot, it sends nothing,
// since the outcome could not be reported. The test relies on 16 KiB being less than that reserve.
// The digest is written before the disk is filled, and no half-made .tmp file may stay behind.
TEST_F(HeraldFullDiskTest, ADiskWithoutRoomForTheResultSendsNothing) {
  WriteSettings("");
  PutBytes(folders.dataRoot + kMailDigestFile, FormatDigest(ThreeEvents(8)));
  auto server = StartServer();
  ASSERT_TRUE(server->ready()) << server->Log();
  Fill(16 * 1024);
  const std::optional<int> status = StartHerald("1")->Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1) << Output();
  EXPECT_NE(Output().find("The digest was not mailed"), std::string::npos) << Output();
  EXPECT_EQ(server->Connections(), 0) << "not even a connection";
  EXPECT_FALSE(std::filesystem::exists(folders.dataRoot + kMailResultFile));
  EXPECT_FALSE(std::filesystem::exists(folders.dataRoot + kMailResultFile + std::string(".tmp")));
}

// The counterpart: the disk fills only after the connection, when the room is already reserved.
// The server's pause of 2 s leaves time for it, and the result then has to fit into that reserve.
TEST_F(HeraldFullDiskTest, ADiskThatFillsDuringTheSendKeepsTheResult) {
  WriteSettings("");
  PutBytes(folders.dataRoot + kMailDigestFile, FormatDigest(ThreeEvents(9)));
  auto server = StartServer({"--data-delay", "2"});
  ASSERT_TRUE(server->ready()) << server->Log();
  auto herald = StartHerald("1");
  ASSERT_TRUE(testing::WaitFor([&] { return server->Connections() > 0; }, 10s));
  Fill(0);
  struct statvfs disk {};
  ASSERT_EQ(statvfs(folders.dataRoot.c_str(), &disk), 0);
  // Less than one block of 4096 bytes may be left. This is checked here because a failed ASSERT
  // inside Fill() leaves only Fill(), not the test.
  ASSERT_LT(disk.f_bavail * disk.f_frsize, 4096u) << "the disk is full";
  EXPECT_EQ(herald->Wait(30s), 0) << Output();
  EXPECT_EQ(server->Mails().size(), 1u);
  const auto result = ParseResult(GetBytes(folders.dataRoot + kMailResultFile));
  ASSERT_TRUE(result) << Output();
  EXPECT_EQ(result->id, 9u);
  EXPECT_EQ(result->outcome, MailOutcome::Sent);
  EXPECT_EQ(result->recipients.size(), 2u);
}

// Sent but unreported is a case of its own: kHeraldSentResultLost keeps a delivered mail from
// looking like a failed one, which ends with status 1.
TEST_F(HeraldMailTest, AMailThatWentButWhoseResultCannotBeWrittenEndsWithItsOwnStatus) {
  WriteSettings("");
  PutBytes(folders.dataRoot + kMailDigestFile, FormatDigest(ThreeEvents(10)));
  auto server = StartServer({"--data-delay", "2"});
  ASSERT_TRUE(server->ready()) << server->Log();
  auto herald = StartHerald("1");
  ASSERT_TRUE(testing::WaitFor([&] { return server->Connections() > 0; }, 10s));
  // The room taken before the send goes (the data root cleared by hand).
  const std::string room = folders.dataRoot + kMailResultFile + ".tmp";
  ASSERT_TRUE(std::filesystem::exists(room)) << "taken before the connection";
  // The reserve has its full size before the mail goes, so writing the result later needs no new
  // space.
  EXPECT_GE(std::filesystem::file_size(room), kMailResultRoom);
  // Has to happen while the server still pauses after DATA, before Herald writes its result.
  std::filesystem::remove(room);
  EXPECT_EQ(herald->Wait(30s), kHeraldSentResultLost) << Output();
  EXPECT_EQ(server->Mails().size(), 1u);
  EXPECT_NE(Output().find("the mail was sent"), std::string::npos) << Output();

  // A mail that did not go keeps status 1 when its result is lost too.
  Fresh();  // no server at the new address
  WriteSettings("");
  PutBytes(folders.dataRoot + kMailDigestFile, FormatDigest(ThreeEvents(11)));
  std::filesystem::create_directory(folders.dataRoot + kMailResultFile);  // cannot be renamed over
  EXPECT_EQ(StartHerald("1")->Wait(30s), 1) << Output();
}

}  // namespace
}  // namespace korval
