// One mail through libcurl to a real SMTP server on loopback, for each way the
// server can meet an authenticating or a plain set-up.
#include "mailer/smtp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/mailer/mail_fixture.h"

namespace korval::mailer {
namespace {

using testing::Certificates;
using testing::GetBytes;
using testing::SmtpServer;
using testing::TempFolder;

// Shared by client and server so that a login can succeed, and searched for in error texts, where
// it must not appear.
constexpr char kPassword[] = "s3cret-Pw";

// The fixture finds a loopback address for the servers and builds requests that differ only in
// port, authentication and CA file. A test starts its own server, sends through SendMail and then
// compares the outcome with what the server recorded.
class SmtpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test starts without the server
    // program.
    if (std::string missing = testing::SmtpServerMissing(); !missing.empty())
      GTEST_SKIP() << missing;
    InitSmtp();
    host = testing::OwnLoopbackAddress();
  }

  SmtpRequest Request(int port, bool authenticate, const std::string& caFile) const {
    SmtpRequest request;
    request.host = host;
    request.port = port;
    request.authenticate = authenticate;
    request.userName = "mailer";
    request.password = kPassword;
    request.caFile = caFile;
    request.sender = "ups@example.com";
    // The addresses are deliberately not in alphabetical order, so a client that sorted them would
    // be noticed.
    request.recipients = {"second@example.com", "first@example.com"};
    // SMTP needs CRLF line ends, and the empty line separates the header from the body.
    request.message = "Subject: KORVAL Manager Event\r\n\r\nUPS Name: UPS-A\r\n";
    request.timeouts = {std::chrono::seconds(5), std::chrono::seconds(15)};
    return request;
  }

  TempFolder folder;
  std::string host;
};

// Each row pairs a server set-up with what the server should see. The mail must arrive in every
// row. When LOGIN is not offered inside TLS, it goes without authentication and the password is
// never sent.
TEST_F(SmtpClientTest, EachServerGetsTheMailThePasswordOnlyInsideTls) {
  enum class Auth { None, Tried, Done };
  struct Case {
    const char* what;
    std::vector<std::string> server;
    int port;
    bool usePasd;
    bool tls;   // the mail went inside TLS
    Auth auth;  // what the server saw of the password
  } cases[] = {
      {"plain server, no authentication", {}, 2525, false, false, Auth::None},
      {"implicit TLS on 465 with LOGIN",
       {"--tls", "implicit", "--auth", "LOGIN"},
       465,
       true,
       true,
       Auth::Done},
      {"STARTTLS with LOGIN",
       {"--tls", "starttls", "--auth", "LOGIN"},
       587,
       true,
       true,
       Auth::Done},
      {"no STARTTLS, LOGIN listed in clear",
       {"--auth", "LOGIN", "--auth-without-tls"},
       587,
       true,
       false,
       Auth::None},
      {"STARTTLS, only PLAIN listed",
       {"--tls", "starttls", "--auth", "PLAIN"},
       587,
       true,
       true,
       Auth::None},
      {"STARTTLS, no AUTH listed", {"--tls", "starttls"}, 25, true, true, Auth::None},
      {"465 without LOGIN", {"--tls", "implicit", "--auth", "PLAIN"}, 465, true, true, Auth::None},
      {"EHLO refused, HELO", {"--no-ehlo"}, 2525, true, false, Auth::None},
      {"UsePasd 0 keeps the plain exchange",
       {"--tls", "starttls", "--auth", "LOGIN"},
       2526,
       false,
       false,
       Auth::None},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.port < 1024 && geteuid() != 0)
      GTEST_SKIP() << "the server needs root for port " << c.port;
    // The running index gives each row its own folder, "0/", "1/" and so on, so the certificates
    // and recorded mails of one row cannot be taken for those of another.
    const std::string own = folder / (std::to_string(index++) + "/");
    std::filesystem::create_directories(own);
    // The certificate is made for the address the client connects to, since TLS checks that name
    // as well as the CA.
    const Certificates certificates = testing::MakeCertificates(own, host);
    ASSERT_FALSE(certificates.caFile.empty()) << "openssl could not make the test certificates";
    std::vector<std::string> options = c.server;
    options.insert(options.end(), {"--cert", certificates.certFile, "--key", certificates.keyFile,
                                   "--password", kPassword});
    // The server lives for one pass of the loop. It has to be gone before the next row starts,
    // because several rows use port 587.
    SmtpServer server(host, c.port, options, own);
    ASSERT_TRUE(server.ready()) << server.Log();

    // The CA file is handed over in every row, also where no TLS is expected, so a missing CA is
    // never the reason for a plain exchange.
    const SmtpOutcome outcome = SendMail(Request(c.port, c.usePasd, certificates.caFile));
    ASSERT_TRUE(outcome.sent) << outcome.error << "\n" << server.Log();
    ASSERT_TRUE(server.WaitForMails(1));
    const testing::ReceivedMail mail = server.Mails().at(0);
    EXPECT_EQ(mail.Field("envelope-to"), "second@example.com first@example.com");
    EXPECT_EQ(mail.Field("envelope-from"), "ups@example.com");
    // TLS and authentication are judged apart: with STARTTLS and only PLAIN listed, the mail goes
    // inside TLS but without a login.
    EXPECT_EQ(mail.Field("tls"), c.tls ? "1" : "0");
    EXPECT_EQ(mail.Field("user"), c.auth == Auth::Done ? "mailer" : "");
    EXPECT_EQ(outcome.authenticated, c.auth == Auth::Done);
    // Without authentication the server must not have seen even an attempt. With it, the log must
    // show no attempt made outside TLS.
    if (c.auth == Auth::None) {
      EXPECT_EQ(server.AuthAttempts(), 0) << server.AuthLog();
    } else {
      EXPECT_EQ(server.AuthLog().find("\"tls\": false"), std::string::npos);
    }
  }
}

// Each row makes the sending fail at a different stage: login, sender or recipient refusal, or the
// certificate check. The error must name the cause, and the server must have stored no mail.
TEST_F(SmtpClientTest, FailuresEndInAnErrorThatHoldsNoPassword) {
  struct Case {
    const char* what;
    std::vector<std::string> server;
    int port;
    bool usePasd;
    bool certifyOtherHost;
    const char* errorPart;
  } cases[] = {
      {"password refused",
       {"--tls", "starttls", "--auth", "LOGIN", "--password", "other"},
       587,
       true,
       false,
       "Login denied"},
      {"LOGIN not listed and AUTH required",
       {"--tls", "starttls", "--auth", "PLAIN", "--auth-required"},
       587,
       true,
       false,
       "530"},
      {"every recipient refused",
       {"--refuse-rcpt", "first@example.com", "--refuse-rcpt", "second@example.com"},
       2525,
       false,
       false,
       "550"},
      {"certificate for another host on 465",
       {"--tls", "implicit"},
       465,
       false,
       true,
       "certificate"},
      {"certificate for another host on STARTTLS",
       {"--tls", "starttls", "--auth", "LOGIN"},
       587,
       true,
       true,
       "certificate"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.port < 1024 && geteuid() != 0)
      GTEST_SKIP() << "the server needs root for port " << c.port;
    const std::string own = folder / (std::to_string(index++) + "/");
    std::filesystem::create_directories(own);
    // For the certificate rows the name is another loopback address. The client still gets the CA
    // that belongs to it, so only the host name fails to match.
    const Certificates certificates =
        testing::MakeCertificates(own, c.certifyOtherHost ? "127.0.0.254" : host);
    ASSERT_FALSE(certificates.caFile.empty());
    // The common options come first here, so that a row can override them. In "password refused"
    // the later "--password other" wins over kPassword, which the client still sends.
    std::vector<std::string> options = {
        "--cert", certificates.certFile, "--key", certificates.keyFile, "--password", kPassword};
    options.insert(options.end(), c.server.begin(), c.server.end());
    SmtpServer server(host, c.port, options, own);
    ASSERT_TRUE(server.ready()) << server.Log();

    const SmtpOutcome outcome = SendMail(Request(c.port, c.usePasd, certificates.caFile));
    EXPECT_FALSE(outcome.sent);
    // The comparison is with a std::string so that the contents are compared, not the pointers.
    // Only the two certificate rows expect an error that is not permanent.
    EXPECT_EQ(outcome.permanent, c.errorPart != std::string("certificate"))
        << "a refusal is for good; a certificate may be mended";
    EXPECT_NE(outcome.error.find(c.errorPart), std::string::npos) << outcome.error;
    EXPECT_EQ(outcome.error.find(kPassword), std::string::npos);
    EXPECT_TRUE(server.Mails().empty());
    // A certificate that fails never lets the mail go in clear instead.
    if (c.certifyOtherHost) {
      EXPECT_EQ(outcome.connections, 1);
    }
    EXPECT_EQ(server.AuthLog().find("\"tls\": false"), std::string::npos);
  }
}

// The CA file as Herald read it for the password's binding is what the TLS
// check trusts: a CA swapped in under the same name afterwards is not.
TEST_F(SmtpClientTest, TheCaContentsReadOnceAreTrustedNotTheFileReadAgain) {
  const Certificates certificates = testing::MakeCertificates(folder / "", host);
  ASSERT_FALSE(certificates.caFile.empty());
  std::filesystem::create_directories(folder / "other");
  // Both certificates are for the same host, so only the CA that signed them tells them apart.
  const Certificates other = testing::MakeCertificates(folder / "other/", host);
  ASSERT_FALSE(other.caFile.empty());
  SmtpServer server(host, 587,
                    {"--tls", "starttls", "--auth", "LOGIN", "--cert", certificates.certFile,
                     "--key", certificates.keyFile, "--password", kPassword},
                    folder / "");
  ASSERT_TRUE(server.ready()) << server.Log();
  SmtpRequest request = Request(587, true, other.caFile);  // the file now holds another CA
  // The contents belong to the server's real CA while caFile names the other one. The mail can
  // succeed only if the contents take precedence.
  request.caContents = GetBytes(certificates.caFile);
  const SmtpOutcome trusted = SendMail(request);
  EXPECT_TRUE(trusted.sent) << trusted.error << "\n" << server.Log();
  EXPECT_TRUE(trusted.authenticated);
  request = Request(587, true, certificates.caFile);
  // Now the other way round: the file on disk would be right, but the contents given are not, so
  // the sending must fail.
  request.caContents = GetBytes(other.caFile);
  const SmtpOutcome refused = SendMail(request);
  EXPECT_FALSE(refused.sent);
  // The single attempt is that of the first mail. The second stopped at the certificate, before
  // the password could be sent.
  EXPECT_EQ(server.AuthAttempts(), 1) << server.AuthLog();
}

TEST_F(SmtpClientTest, ARefusedRecipientLeavesTheMailToTheOthersWithEachReply) {
  const Certificates certificates = testing::MakeCertificates(folder / "", host);
  ASSERT_FALSE(certificates.caFile.empty());
  // Only one of the two recipients is refused, which must not fail the mail as a whole.
  SmtpServer server(host, 2525, {"--refuse-rcpt", "first@example.com"}, folder / "");
  ASSERT_TRUE(server.ready()) << server.Log();
  const SmtpOutcome outcome = SendMail(Request(2525, false, certificates.caFile));
  EXPECT_TRUE(outcome.sent) << outcome.error;
  EXPECT_EQ(outcome.reply, "250 Message accepted");
  // The results keep the order of the request and include the refused address, each with its own
  // code and reply.
  ASSERT_EQ(outcome.recipients.size(), 2u);
  EXPECT_EQ(outcome.recipients[0].address, "second@example.com");
  EXPECT_EQ(outcome.recipients[0].code, 250);
  EXPECT_EQ(outcome.recipients[1].address, "first@example.com");
  EXPECT_EQ(outcome.recipients[1].code, 550);
  EXPECT_EQ(outcome.recipients[1].reply, "550 5.1.1 No such user here");
  // One stored mail, with only the accepted address in its envelope, shows that the refused one
  // did not lead to a second sending.
  ASSERT_EQ(server.Mails().size(), 1u);
  EXPECT_EQ(server.Mails()[0].Field("envelope-to"), "second@example.com");
}

TEST_F(SmtpClientTest, ASilentServerEndsInTheOverallTimeOut) {
  // Listening but never accepting: the connection is made by the kernel and
  // the greeting never comes.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(2527);
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // From here on the kernel completes connections by itself, up to the backlog, without any call
  // to accept.
  ASSERT_EQ(listen(listener, 4), 0);
  SmtpRequest request = Request(2527, false, "");
  // Far shorter than the usual 5 and 15 seconds, so the test ends soon.
  request.timeouts = {std::chrono::milliseconds(500), std::chrono::milliseconds(1500)};
  // The steady clock is not moved by changes of the system time, which could falsify the measured
  // span.
  const auto start = std::chrono::steady_clock::now();
  const SmtpOutcome outcome = SendMail(request);
  const auto spent = std::chrono::steady_clock::now() - start;
  // Closed before the checks, so the port is free again whatever they find.
  close(listener);
  EXPECT_FALSE(outcome.sent);
  EXPECT_NE(outcome.error.find("Timeout"), std::string::npos) << outcome.error;
  // The limit is well above the 1.5 seconds allowed, to leave room for a slow machine, yet low
  // enough to catch a time-out that is not kept.
  EXPECT_LT(spent, std::chrono::seconds(5));
}

TEST_F(SmtpClientTest, AServerThatIsNotThereIsAnError) {
  // This test starts no server, so nothing answers on the port and the connection itself fails.
  SmtpRequest request = Request(2528, false, "");
  EXPECT_FALSE(SendMail(request).sent);
  // In a URL, '/' and '?' would end the host and begin a path or query. The expected text shows
  // that such a name is refused as a host name, not tried as a connection.
  request.host = "mail.example.com/evil?";
  EXPECT_NE(SendMail(request).error.find("not a host name"), std::string::npos);
  // The good host is put back so that port 0 is the only thing wrong with the last request.
  request.host = host;
  request.port = 0;
  EXPECT_NE(SendMail(request).error.find("not a TCP port"), std::string::npos);
}

}  // namespace
}  // namespace korval::mailer
