// One mail over SMTP with libcurl (OpenSSL). Port 465 speaks TLS from the
// first byte. On any other port an authenticating set-up asks for STARTTLS
// and sends the password only inside TLS whose certificate verified; a server
// that offers no STARTTLS, or lists no LOGIN, gets the mail without
// authentication, on a second connection that is made before any mail
// command was sent on the first. The server's certificate is always verified
// against the system's roots (or the "CAFile") and the host name.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korval::mailer {

struct SmtpTimeouts {
  // Until the TCP connection (and on port 465 the TLS handshake) is up.
  std::chrono::milliseconds connect{std::chrono::seconds(20)};
  // The whole exchange, connections of both passes together.
  std::chrono::milliseconds overall{std::chrono::seconds(60)};
};

struct SmtpRequest {
  std::string host;
  int32_t port = 25;
  bool authenticate = false;  // UsePasd 1
  std::string userName;
  std::string password;
  std::string caFile;
  // The contents of caFile as read once; when given, trusted in its place.
  std::optional<std::string> caContents;
  std::string sender;
  std::vector<std::string> recipients;
  std::string message;  // header and body
  SmtpTimeouts timeouts;
};

struct SmtpRecipientReply {
  std::string address;
  int code = 0;  // the reply to its RCPT TO; 0 when it was not asked
  std::string reply;
};

struct SmtpOutcome {
  bool sent = false;  // accepted for at least one recipient
  // Not sent, and no later try can help: the server refused with a 5xx
  // reply, or every recipient was refused, or the settings cannot work.
  bool permanent = false;
  std::string error;  // never holds the password
  std::string reply;  // the server's last reply line (to the mail's end when it went)
  std::vector<SmtpRecipientReply> recipients;
  bool authenticated = false;
  int connections = 0;
};

// Once per process, before the first SendMail (libcurl's global set-up).
void InitSmtp();
SmtpOutcome SendMail(const SmtpRequest& request);

}  // namespace korval::mailer
