// korvalctl mail, kernel and bridge: every value checked before anything is
// written, what each change is followed by, the shows, and "mail test"
// against a stand-in for the service that takes the command files while
// korvalctl waits (the real service and SMTP server: tests/system/service).
#include <gmock/gmock.h>
#include <sys/wait.h>

#include <cstdlib>

#include "common/formats/mail_handover.h"
#include "tests/korvalctl/ctl_fixture.h"

namespace korval::ctl::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the mail, kernel, bridge and settings commands on an ini file that starts as kStart, then
// looks at the file, the messages and the command file in the data root. A set checks its values,
// writes them and posts whatever command the readers of that section need; a show reads the result
// back with secrets masked. MailTestTest builds on the same fixture and answers as the service
// from onSleep_, which runs while the command under test waits. Tests that issue several commands
// remove the command file in between, so each check sees only its own post.
constexpr const char* kStart =
    "[Main]\r\nDefLang=English\r\n[Email]\r\nEnable=0\r\nPassword=seal2:abc\r\n"
    "[Bridge]\r\nSite=old\r\n";

class MailSetTest : public CtlTest {
 protected:
  // Each test begins with mail off, a stored password that cannot be opened and an old site name,
  // so that replacing, adding and keeping keys can all be seen.
  void SetUp() override { PutBytes(Ini(), kStart); }
  std::string Ini() const { return root_ + "KORVALManager.ini"; }
  std::string Command() const { return root_ + "Cmdbuffer.Dat"; }
};

// Holds a good and a bad value for the same option, so that each rule is tried from both sides.
struct Case {
  std::vector<std::string> command;  // without its value
  const char* good;
  const char* written;  // in the file after the good value
  const char* bad;
  const char* named;  // in the message for the bad value
};

TEST_F(MailSetTest, EveryValueIsCheckedAndABadOneWritesNothing) {
  // One byte over the limit of 255. It has a name because the table keeps only a pointer to its
  // characters, so it must live as long as the table.
  const std::string longLine(256, 'x');
  // Many pairs sit right on a limit, such as 65535 and 65536 for a port or 64 and 63 for the line
  // length. Most values are stored as given, but the event list is put in order: "3 4,5,6 20"
  // becomes 3-6,20. The kernel.community pair at the end shows that a key may be typed in lower
  // case and that an empty value can be stored. kStart has no [Kernel] section, so the expected
  // text for that command includes the header it must create.
  const Case cases[] = {
      {{"mail", "set", "--enable"}, "1", "Enable=1\r\n", "2", "Email.Enable takes 0 or 1"},
      {{"mail", "set", "--smtp"},
       "smtp.example.org",
       "SMTP=smtp.example.org\r\n",
       "smtp example.org",
       "Email.SMTP takes a host name"},
      {{"mail", "set", "--smtp"},
       "192.0.2.7",
       "SMTP=192.0.2.7\r\n",
       "-bad-.example.org",
       "Email.SMTP"},
      {{"mail", "set", "--port"}, "587", "Port=587\r\n", "0", "Email.Port takes a TCP port"},
      {{"mail", "set", "--port"}, "65535", "Port=65535\r\n", "65536", "from 1 to 65535"},
      {{"mail", "set", "--use-pasd"}, "1", "UsePasd=1\r\n", "yes", "Email.UsePasd"},
      {{"mail", "set", "--user-name"},
       "ups@example.org",
       "UserName=ups@example.org\r\n",
       "ups\nSMTP=evil",
       "Email.UserName takes one line"},
      {{"mail", "set", "--sender"},
       "ups@example.org",
       "Sender=ups@example.org\r\n",
       "ups@example.org>\r\nBcc: x@example.org",
       "Email.Sender takes an e-mail address"},
      {{"mail", "set", "--sender"},
       "ups@[192.0.2.7]",
       "Sender=ups@[192.0.2.7]\r\n",
       "ups",
       "Email.Sender"},
      {{"mail", "set", "--send-to"},
       "ops@example.org, Night Desk <desk@example.org>",
       "SendTo=ops@example.org, Night Desk <desk@example.org>\r\n",
       "ops@example.org, <desk",
       "Email.SendTo takes e-mail addresses"},
      {{"mail", "set", "--table-format"}, "1", "TableFormat=1\r\n", "2", "Email.TableFormat"},
      {{"mail", "set", "--ca-file"},
       "/etc/ssl/private-ca.pem",
       "CAFile=/etc/ssl/private-ca.pem\r\n",
       "private-ca.pem",
       "Email.CAFile takes an absolute path"},
      {{"mail", "set", "--events"}, "3 4,5,6 20", "Events=3-6,20\r\n", "3,32", "Email.Events"},
      {{"mail", "set", "--digest-seconds"},
       "3600",
       "DigestSeconds=3600\r\n",
       "3601",
       "Email.DigestSeconds takes a whole number from 0 to 3600"},
      {{"mail", "set", "--repeat-minutes"},
       "10080",
       "RepeatMinutes=10080\r\n",
       "-1",
       "Email.RepeatMinutes"},
      {{"kernel", "set", "--community"},
       "s3cret-community",
       "[Kernel]\r\nCommunity=s3cret-community\r\n",
       "a\tb",
       "Kernel.Community"},
      {{"bridge", "set", "--nut-listen"},
       "192.0.2.5, 127.0.0.1:3493, [::1]:3493",
       "NutListen=192.0.2.5, 127.0.0.1:3493, [::1]:3493\r\n",
       "localhost:3493",
       "Bridge.NutListen takes numeric addresses"},
      {{"bridge", "set", "--metrics-listen"},
       "0.0.0.0:0",
       "MetricsListen=0.0.0.0:0\r\n",
       "127.0.0.1:99999",
       "Bridge.MetricsListen"},
      {{"bridge", "set", "--allowed-clients"},
       "10.0.0.0/8; ::1",
       "AllowedClients=10.0.0.0/8; ::1\r\n",
       "10.0.0.0/33",
       "Bridge.AllowedClients"},
      {{"bridge", "set", "--max-line-length"},
       "64",
       "MaxLineLength=64\r\n",
       "63",
       "Bridge.MaxLineLength takes a whole number from 64 to 65536"},
      {{"bridge", "set", "--max-connections"},
       "4096",
       "MaxConnections=4096\r\n",
       "4097",
       "Bridge.MaxConnections"},
      {{"bridge", "set", "--max-connections-per-address"},
       "1",
       "MaxConnectionsPerAddress=1\r\n",
       "0",
       "Bridge.MaxConnectionsPerAddress"},
      {{"bridge", "set", "--idle-timeout"},
       "86400",
       "IdleTimeout=86400\r\n",
       "86401",
       "Bridge.IdleTimeout"},
      {{"bridge", "set", "--max-age"}, "0", "MaxAge=0\r\n", "3601", "Bridge.MaxAge"},
      {{"bridge", "set", "--site"},
       "Server room 2",
       "Site=Server room 2\r\n",
       longLine.c_str(),
       "Bridge.Site takes one line of at most 255 bytes"},
      {{"settings", "set", "Email.SMTP"},
       "mail.example.org",
       "SMTP=mail.example.org\r\n",
       "mail.example.org:25",
       "Email.SMTP"},
      {{"settings", "set", "kernel.community"}, "", "Community=\r\n", "x\x7fy", "Kernel.Community"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.back() + " " + c.good + " / " + c.bad);
    // The case before left its good value and perhaps a command behind. Both are cleared, because
    // the bad value is tried first and must leave exactly kStart and no command.
    PutBytes(Ini(), kStart);
    std::filesystem::remove(Command());
    std::vector<std::string> bad = c.command;
    bad.push_back(c.bad);
    const Result refused = Ctl(bad);
    EXPECT_EQ(refused.code, kExitUsage);
    EXPECT_THAT(refused.err, HasSubstr(c.named));
    EXPECT_EQ(GetBytes(Ini()), kStart);
    EXPECT_FALSE(Exists(Command()));
    std::vector<std::string> good = c.command;
    good.push_back(c.good);
    const Result taken = Ctl(good);
    EXPECT_EQ(taken.code, kExitOk) << taken.err;
    EXPECT_THAT(GetBytes(Ini()), HasSubstr(c.written));
    // A set rewrites the file around its own key, so a section it has nothing to do with must come
    // through unchanged.
    EXPECT_THAT(GetBytes(Ini()), HasSubstr("[Main]\r\nDefLang=English\r\n"));
  }
}

TEST_F(MailSetTest, OneWrongValueOfACommandWritesNoneOfItsValues) {
  // The server and the event list are valid, the port and the sender are not. Both faults are
  // reported in one run, so checking goes on after the first, and writing waits until all values
  // have passed.
  const Result r = Ctl({"mail", "set", "--smtp", "smtp.example.org", "--port", "70000", "--sender",
                        "nobody", "--events", "1-7"});
  EXPECT_EQ(r.code, kExitUsage);
  EXPECT_THAT(r.err, HasSubstr("--port: Email.Port"));
  EXPECT_THAT(r.err, HasSubstr("--sender: Email.Sender"));
  EXPECT_EQ(GetBytes(Ini()), kStart);
  EXPECT_FALSE(Exists(Command()));
  // These fail before any value matters: no option at all, an option without its value, or a key
  // the command does not offer. Email.Password is among them because a password goes in through
  // "settings password", which reads it from the input and not from the arguments.
  for (const std::vector<std::string>& wrong :
       std::vector<std::vector<std::string>>{{"mail", "set"},
                                             {"mail", "set", "--tls", "1"},
                                             {"mail", "set", "--port"},
                                             {"kernel", "set", "--learn-devices", "1"},
                                             {"bridge", "set", "--certificate", "/x.pem"},
                                             {"settings", "set", "Kernel.LearnDevices", "1"},
                                             {"settings", "set", "Bridge.MonitorUser", "nut"},
                                             {"settings", "set", "Email.Password", "p"}}) {
    SCOPED_TRACE(wrong.back());
    EXPECT_EQ(Ctl(wrong).code, kExitUsage);
  }
  EXPECT_EQ(GetBytes(Ini()), kStart);
}

TEST_F(MailSetTest, EachChangeIsFollowedByWhatItsReadersWaitFor) {
  // Neither key has to do with which server the password belongs to, so the advice to store it
  // again must be missing below.
  const Result mail = Ctl({"mail", "set", "--enable", "1", "--digest-seconds", "20"});
  ASSERT_EQ(mail.code, kExitOk) << mail.err;
  // Eight bytes with the command number first. A post of another number or length fails here.
  EXPECT_EQ(GetBytes(Command()), std::string("\x05", 1) + std::string(7, '\0'));
  EXPECT_THAT(mail.out, HasSubstr("posted service command 5"));
  EXPECT_THAT(mail.out, Not(HasSubstr("store it again")));
  std::filesystem::remove(Command());
  const Result kernel = Ctl({"kernel", "set", "--community", "private-one"});
  ASSERT_EQ(kernel.code, kExitOk) << kernel.err;
  EXPECT_EQ(GetBytes(Command()), std::string("\x02", 1) + std::string(7, '\0'));
  // The community works as a secret, so the confirmation must not repeat it.
  EXPECT_THAT(kernel.out, Not(HasSubstr("private-one")));
  std::filesystem::remove(Command());
  const Result bridge = Ctl({"bridge", "set", "--max-connections", "64"});
  ASSERT_EQ(bridge.code, kExitOk) << bridge.err;
  // The bridge gets no command; the new value waits for its next start, and the message has to say
  // so.
  EXPECT_FALSE(Exists(Command()));
  EXPECT_THAT(bridge.out, HasSubstr("next start"));
}

TEST_F(MailSetTest, MovingTheMailServerSaysThatThePasswordMustBeStoredAgain) {
  // The server name, port, user name and CA file belong to what a stored password is bound to,
  // while the sender and the switch for logging in do not.
  const struct {
    std::vector<std::string> options;
    bool moves;
  } cases[] = {{{"--smtp", "smtp.example.org"}, true},
               {{"--port", "25"}, false},  // the default it had
               {{"--port", "587"}, true},
               {{"--user-name", "ups"}, true},
               {{"--ca-file", "/etc/ssl/ca.pem"}, true},
               {{"--sender", "ups@example.org", "--use-pasd", "1"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0]);
    // Each case needs the starting values again, since a move is judged against what the file held
    // before: port 25 is no change only while no other port is set.
    PutBytes(Ini(), kStart);
    std::vector<std::string> command = {"mail", "set"};
    command.insert(command.end(), c.options.begin(), c.options.end());
    const Result r = Ctl(command);
    ASSERT_EQ(r.code, kExitOk) << r.err;
    // Comparing the search result with moves checks both directions, so advice that appears
    // without need fails too.
    EXPECT_EQ(r.out.find("store it again (korvalctl settings password mail)") != std::string::npos,
              c.moves)
        << r.out;
  }
}

TEST_F(MailSetTest, ShowsGiveEveryKeyItsDefaultAndFileAndHideSecrets) {
  std::filesystem::create_directories(base_ + "etc");
  // A second settings file, separate from the one that the set commands write; its bytes are
  // compared again at the end.
  PutBytes(systemSettings_, "[Kernel]\r\nLearnDevices=1\r\n");
  ASSERT_EQ(Ctl({"kernel", "set", "--community", "nine-char"}).code, kExitOk);
  ASSERT_EQ(Ctl({"mail", "set", "--port", "465"}).code, kExitOk);
  const std::string all = Ctl({"settings", "show"}).out;
  // The stored text seal2:abc cannot be opened, and the show says so instead of calling the
  // password simply set or not set.
  EXPECT_THAT(all, HasSubstr("  Email.Password=set, damaged: store it again "));
  EXPECT_THAT(all, HasSubstr("  Bridge.MonitorPassword=not set "));
  // The mask gives the length and nothing of the text: "nine-char" has 9 characters.
  EXPECT_THAT(all, HasSubstr("  Kernel.Community=(set, 9 characters) "));
  EXPECT_THAT(all, Not(HasSubstr("nine-char")));
  EXPECT_THAT(all, Not(HasSubstr("seal2:abc")));
  EXPECT_THAT(all, HasSubstr("(default 25)"));
  EXPECT_THAT(all, HasSubstr("(root's, read only):\n  Kernel.LearnDevices=1 "));
  // The plain community appears only when asked for by its own option.
  EXPECT_THAT(Ctl({"kernel", "show", "--show-community"}).out,
              HasSubstr("Kernel.Community=nine-char "));
  const std::string json = Ctl({"settings", "show", "--json"}).out;
  EXPECT_THAT(json, HasSubstr(R"({"key":"Email.Port","section":"Email","name":"Port",)"
                              R"("value":"465","default":"25","file":"KORVALManager.ini",)"
                              R"("setBy":"mail set --port"})"));
  // The raw string needs the delimiter X, because the text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_THAT(json, HasSubstr(R"X("value":"(set, 9 characters)")X"));
  // The line about TLS is derived from the port and the login switch, which the next steps walk
  // through: 465 gives TLS from the first byte, 587 with a login gives STARTTLS, and 587 without
  // one gives plain SMTP.
  EXPECT_THAT(Ctl({"mail", "show"}).out, HasSubstr("tls: TLS from the first byte (port 465)"));
  ASSERT_EQ(Ctl({"mail", "set", "--port", "587", "--use-pasd", "1"}).code, kExitOk);
  EXPECT_THAT(Ctl({"mail", "show", "--json"}).out, HasSubstr(R"("tls":"STARTTLS on port 587)"));
  ASSERT_EQ(Ctl({"mail", "set", "--use-pasd", "0"}).code, kExitOk);
  EXPECT_THAT(Ctl({"mail", "show"}).out, HasSubstr("tls: none: plain SMTP on port 587"));
  // korvalctl never writes root's file.
  EXPECT_EQ(GetBytes(systemSettings_), "[Kernel]\r\nLearnDevices=1\r\n");
}

// The full set-up over ssh: server first, then the password, which is bound
// to it; a later change of the server leaves it stored but unopened.
TEST_F(MailSetTest, ThePasswordShowsTheServerItIsBoundTo) {
  // Places the key file in the temporary folder before a password is stored.
  keyPath_ = base_ + "etc/secret.key";
  // The server has to be set before the password, because storing the password binds it to the
  // host, port and user name in force at that moment.
  ASSERT_EQ(Ctl({"mail", "set", "--smtp", "smtp.example.org", "--port", "587", "--use-pasd", "1",
                 "--user-name", "ups@example.org"})
                .code,
            kExitOk);
  std::istringstream password("Pw\n");
  // The command reads the password from this stream. The pointer refers to a local object, so it
  // is taken back as soon as the command has run.
  in_ = &password;
  ASSERT_EQ(Ctl({"settings", "password", "mail"}).code, kExitOk);
  in_ = nullptr;
  EXPECT_THAT(Ctl({"mail", "show"}).out,
              HasSubstr("Email.Password=set, bound to smtp.example.org:587 as ups@example.org"));
  // Only the port changes, from 587 to 465, which is enough to break the binding.
  const Result moved = Ctl({"mail", "set", "--port", "465"});
  EXPECT_THAT(moved.out, HasSubstr("store it again (korvalctl settings password mail)"));
  // The password is still in the file and is reported as belonging to another server, which
  // differs from the damaged state that an unreadable value gives.
  EXPECT_THAT(Ctl({"settings", "show"}).out,
              HasSubstr("Email.Password=set, but the stored password was set for another server"));
}

// Every show's --json against docs/korvalctl-settings.schema.json, read by
// an independent validator.
TEST_F(MailSetTest, EveryShowsJsonFollowsItsSchema) {
  ASSERT_EQ(Ctl({"mail", "set", "--port", "465", "--send-to", "a@example.org"}).code, kExitOk);
  // The second character takes two bytes in UTF-8, so the output must remain valid JSON both with
  // the value masked and with it shown.
  ASSERT_EQ(Ctl({"kernel", "set", "--community", "c\xC3\xA9"}).code, kExitOk);
  std::string files;
  int n = 0;
  // The settings are shown twice, with and without the plain community, because the schema has to
  // accept both forms.
  for (const std::vector<std::string>& show :
       std::vector<std::vector<std::string>>{{"settings", "show", "--json"},
                                             {"settings", "show", "--json", "--show-community"},
                                             {"mail", "show", "--json"},
                                             {"kernel", "show", "--json"},
                                             {"bridge", "show", "--json"}}) {
    const Result r = Ctl(show);
    ASSERT_EQ(r.code, kExitOk) << r.err;
    // Each output gets its own numbered file, and one run of the validator then reads all five.
    // The names are joined with blanks for the shell, so the temporary path must not contain any.
    const std::string file = base_ + "show" + std::to_string(n++) + ".json";
    PutBytes(file, r.out);
    files += " " + file;
  }
  const std::string command = "/usr/bin/python3 " KORVAL_SOURCE_DIR
                              "/tests/bridge/validate_api.py " KORVAL_SOURCE_DIR
                              "/docs/korvalctl-settings.schema.json settingsShow" +
                              files + " 2>" + base_ + "validate.err";
  const int status = std::system(command.c_str());
  // std::system returns a wait status and not the exit code, so it has to be taken apart before
  // the comparison with 77, the code for a missing Python module. That case skips the test instead
  // of failing it.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "the schema check needs python3-jsonschema for /usr/bin/python3";
  // A raw status of 0 means a normal exit with code 0, so a validator ended by a signal fails here
  // too.
  EXPECT_EQ(status, 0) << GetBytes(base_ + "validate.err");
}

// Each verb's help fits an 80-column terminal.
TEST_F(MailSetTest, HelpTextsFitEightyColumns) {
  for (const char* verb : {"mail", "kernel", "bridge", "settings"}) {
    SCOPED_TRACE(verb);
    const Result r = Ctl({verb, "--help"});
    ASSERT_EQ(r.code, kExitOk);
    std::istringstream lines(r.out);
    // The length is counted in bytes, which equals columns as long as the help text is plain
    // ASCII.
    for (std::string line; std::getline(lines, line);)
      EXPECT_LE(line.size(), 80u) << line;
  }
}

// A stand-in for the service: takes the command file (reads and deletes it)
// while korvalctl waits, and answers command 4 with outcome.
class MailTestTest : public MailSetTest {
 protected:
  // The outcome is kept as its text, so that the stand-in's lambda copies no
  // optional (g++ 12 warns falsely of one that is copied empty).
  void Serve(const std::optional<MailResult>& result, bool takes = true) {
    // An empty text stands for a service that takes the commands but gives no outcome.
    const std::string outcome = result ? FormatResult(*result) : std::string();
    // The lambda is stored and runs later, during the wait, so it copies the text and the flag;
    // references to the parameters would be dead by then.
    onSleep_ = [this, outcome, takes] {
      const std::string command = root_ + "Cmdbuffer.Dat";
      if (!takes || !Exists(command))
        return;
      // The bytes must be read before the file is removed. The removal is also the sign that the
      // command has been taken, and it makes room for the next one.
      const std::string bytes = GetBytes(command);
      std::filesystem::remove(command);
      // An empty command file is recorded as -1, so it shows up as a mismatch in the list and does
      // not pass unnoticed.
      taken_.push_back(bytes.empty() ? -1 : int(bytes[0]));
      // Only command 4 gets an outcome; command 5, which comes first, is merely taken.
      if (!bytes.empty() && bytes[0] == 4 && !outcome.empty())
        PutBytes(root_ + "MailTest.json", outcome);
    };
  }
  // Builds an outcome with a fixed time. The recipients are optional, for cases in which the reply
  // alone matters.
  static MailResult Outcome(MailOutcome outcome, const std::string& reply,
                            std::vector<RecipientResult> recipients = {}) {
    MailResult result;
    result.outcome = outcome;
    result.reply = reply;
    result.recipients = std::move(recipients);
    result.time = "2024-01-01T12:00:00+01:00";
    return result;
  }
  // Keeps the first byte of each command in the order taken, so a test can check the sequence and
  // not just the set.
  std::vector<int> taken_;
};

TEST_F(MailTestTest, ItsOutcomeGivesTheExitStatus) {
  // A permanent failure can be worded in different ways: with a refused recipient the message
  // names the address and the server's answer, while kMailIsOff becomes advice on how to turn mail
  // on. The last two cases give the same message and status and differ in taken: 5 and 4 were
  // fetched in one, nothing in the other.
  const struct {
    const char* name;
    std::optional<MailResult> outcome;
    bool takes;
    int code;
    const char* said;
    std::vector<int> taken;
  } cases[] = {
      {"sent",
       Outcome(MailOutcome::Sent, "250 OK queued", {{"ops@example.org", 250, "OK"}}),
       true,
       kExitOk,
       "the test mail has been sent: 250 OK queued",
       {5, 4}},
      {"refused recipient",
       Outcome(MailOutcome::Permanent, "every recipient refused",
               {{"nobody@example.org", 550, "5.1.1 no such user"}}),
       true,
       kExitFailed,
       "refused nobody@example.org: 5.1.1 no such user",
       {5, 4}},
      {"mail off",
       Outcome(MailOutcome::Permanent, kMailIsOff),
       true,
       kExitFailed,
       "mail is off: korvalctl mail set --enable 1",
       {5, 4}},
      {"no answer to 4",
       std::nullopt,
       true,
       kExitFailed,
       "the service did not answer: is it running?",
       {5, 4}},
      {"no service",
       std::nullopt,
       false,
       kExitFailed,
       "the service did not answer: is it running?",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root_ + "MailTest.json");
    std::filesystem::remove(Command());
    taken_.clear();
    sleeps_ = 0;
    Serve(c.outcome, c.takes);
    const Result r = Ctl({"mail", "test"});
    EXPECT_EQ(r.code, c.code);
    // Success and failure may be reported on different streams, so both are searched together.
    EXPECT_THAT(r.out + r.err, HasSubstr(c.said));
    EXPECT_EQ(taken_, c.taken);
    // Command 4 waits up to 90 s for the outcome, the commands 3 s each to
    // be taken; the waits are the injected ones.
    EXPECT_LE(sleeps_, c.takes ? 902 : 31);
  }
}

TEST_F(MailTestTest, AnOldOutcomeIsNoAnswer) {
  // The leftover file reports success, so the test would see exit status 0 if the command accepted
  // an outcome from before its own request.
  PutBytes(root_ + "MailTest.json", FormatResult(Outcome(MailOutcome::Sent, "250 old")));
  Serve(std::nullopt);
  const Result r = Ctl({"mail", "test"});
  EXPECT_EQ(r.code, kExitFailed);
  EXPECT_THAT(r.err, HasSubstr("did not answer"));
}

}  // namespace
}  // namespace korval::ctl::testing
