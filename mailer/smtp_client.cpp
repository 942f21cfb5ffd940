/*
 * Hands one mail to an SMTP server through libcurl and works out from the exchange what became of
 * it. SendMail checks host and port, chooses the TLS mode and calls RunPass, which sets up a fresh
 * curl handle for one connection. While curl talks, WatchCommands notes commands and replies in
 * the pass's Exchange. FallbackPass reads those notes to decide on a second connection, and
 * SendMail builds the SmtpOutcome from the last pass made. InitSmtp has to run before the first
 * SendMail.
 */
#include "mailer/smtp_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>

namespace korval::mailer {
namespace {

// What the first pass did before it ended: the commands curl sent, as far as
// they decide whether a second pass may be made. Nothing else of the
// exchange is kept (the lines after AUTH carry the password).
struct Exchange {
  bool sentStartTls = false;
  bool sentAuth = false;
  bool sentMail = false;
  // The server's replies that tell the outcome: the last one, and the one to
  // each recipient (the replies hold no secret; the commands after AUTH do).
  int lastCode = 0;
  std::string lastReply;
  std::vector<SmtpRecipientReply> recipients;
  bool awaitingRecipient = false;
  bool quitting = false;  // the reply to QUIT tells nothing of the mail
};

// How one connection is made; the defaults serve a request without authentication on a port other
// than 465. Try goes on unencrypted when the server offers no STARTTLS, Required ends the pass
// instead.
struct Pass {
  enum class Tls { None, Try, Required, Implicit };
  Tls tls = Tls::None;
  bool credentials = false;
};

struct Upload {
  // Borrowed from the request, which has to outlive the transfer.
  const std::string* text;
  size_t offset = 0;
};

// Curl calls this repeatedly for the next piece, and offset remembers where the last one ended.
// With 100 bytes of text and room for 64 the calls give 64, then 36, then 0, which curl takes as
// the end of the data.
size_t ReadMessage(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const size_t room = size * count;
  const size_t left = upload->text->size() - upload->offset;
  const size_t n = std::min(room, left);
  std::memcpy(buffer, upload->text->data() + upload->offset, n);
  upload->offset += n;
  return n;
}

// Just the data is raised to upper case, so the prefix has to be given in capitals. The data has
// no closing zero, hence the size test before a byte is read.
bool StartsWith(const char* data, size_t size, const char* prefix) {
  const size_t length = std::strlen(prefix);
  if (size < length)
    return false;
  for (size_t i = 0; i < length; ++i) {
    if (std::toupper(static_cast<unsigned char>(data[i])) != prefix[i])
      return false;
  }
  return true;
}

std::string LineOf(const char* data, size_t size) {
  std::string line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  return line;
}

void WatchReply(Exchange& exchange, const char* data, size_t size) {
  // The last line of a reply is "ddd text"; the others are "ddd-text".
  if (size < 4 || data[3] != ' ' || !std::isdigit(static_cast<unsigned char>(data[0])) ||
      !std::isdigit(static_cast<unsigned char>(data[1])) ||
      !std::isdigit(static_cast<unsigned char>(data[2])) || exchange.quitting)
    return;
  // "550 no such user" gives 5 * 100 + 5 * 10 + 0 = 550.
  exchange.lastCode = (data[0] - '0') * 100 + (data[1] - '0') * 10 + (data[2] - '0');
  exchange.lastReply = LineOf(data, size);
  // The first full reply after RCPT TO belongs to the recipient added last. Clearing the flag
  // keeps the later reply to DATA from overwriting it, while lastCode and lastReply still move on.
  if (exchange.awaitingRecipient && !exchange.recipients.empty()) {
    exchange.recipients.back().code = exchange.lastCode;
    exchange.recipients.back().reply = exchange.lastReply;
    exchange.awaitingRecipient = false;
  }
}

// Libcurl's debug callback, which has to return 0. Server lines go to WatchReply and sent commands
// raise flags; message data and curl's own remarks are passed over.
int WatchCommands(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  if (type == CURLINFO_HEADER_IN) {
    WatchReply(*exchange, data, size);
    return 0;
  }
  if (type != CURLINFO_HEADER_OUT)
    return 0;
  if (StartsWith(data, size, "STARTTLS"))
    exchange->sentStartTls = true;
  if (StartsWith(data, size, "AUTH "))
    exchange->sentAuth = true;
  if (StartsWith(data, size, "MAIL FROM"))
    exchange->sentMail = true;
  if (StartsWith(data, size, "QUIT"))
    exchange->quitting = true;
  if (StartsWith(data, size, "RCPT TO:")) {
    // "RCPT TO:<name>" is kept as "name", because SendMail compares it with the request's
    // addresses, which have no brackets. StartsWith has proved at least 8 bytes, so size - 8
    // cannot wrap.
    std::string address = LineOf(data + 8, size - 8);
    if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
      address = address.substr(1, address.size() - 2);
    exchange->recipients.push_back({address, 0, ""});
    exchange->awaitingRecipient = true;
  }
  return 0;
}

// A host name or address that cannot change the meaning of the URL.
bool IsUsableHost(const std::string& host) {
  if (host.empty())
    return false;
  // A slash, "@" or "?" would end or shift the host part of the URL, so they are refused. The
  // colon is let through for IPv6 addresses, which RunPass puts in brackets.
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':';
  });
}

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct PassResult {
  CURLcode code = CURLE_OK;
  std::string error;
  Exchange exchange;
};

PassResult RunPass(const SmtpRequest& request, const Pass& pass, long timeoutMs) {
  // Declared before the curl handle so that it is destroyed after it: closing the connection can
  // still send QUIT and so call WatchCommands, which writes into result.exchange.
  PassResult result;
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    result.code = CURLE_FAILED_INIT;
    result.error = "libcurl could not be set up";
    return result;
  }
  CURL* c = curl.get();
  const std::string host =
      request.host.find(':') != std::string::npos ? "[" + request.host + "]" : request.host;
  const std::string url = std::string(pass.tls == Pass::Tls::Implicit ? "smtps://" : "smtp://") +
                          host + ":" + std::to_string(request.port);
  const std::string from = "<" + request.sender + ">";
  std::unique_ptr<curl_slist, ListFree> recipients;
  for (const std::string& address : request.recipients) {
    curl_slist* grown = curl_slist_append(recipients.get(), ("<" + address + ">").c_str());
    if (grown == nullptr) {
      result.code = CURLE_OUT_OF_MEMORY;
      result.error = "out of memory";
      return result;
    }
    // curl_slist_append returns the head of the list, from the second address on the same pointer
    // that is held already. Without the release, reset would free the list just extended. When the
    // append fails, the old list is still owned and freed on return.
    recipients.release();
    recipients.reset(grown);
  }
  Upload upload{&request.message};
  char errorBuffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(request.timeouts.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  // Set for each TLS mode, so even a Try pass fails on a bad certificate once TLS has begun; it
  // does not go back to plain text.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.caContents) {
    // CURL_BLOB_COPY lets curl keep its own copy, since blob ends with this block.
    curl_blob blob{const_cast<char*>(request.caContents->data()), request.caContents->size(),
                   CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  } else if (!request.caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, request.caFile.c_str());
  }
  switch (pass.tls) {
    case Pass::Tls::None:
      curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_NONE));
      break;
    case Pass::Tls::Try:
      curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_TRY));
      break;
    case Pass::Tls::Required:
    case Pass::Tls::Implicit:
      // With CURLUSESSL_ALL a server without STARTTLS ends the pass before AUTH, so the password
      // is not sent in the clear.
      curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
      break;
  }
  if (pass.credentials) {
    curl_easy_setopt(c, CURLOPT_USERNAME, request.userName.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, request.password.c_str());
    // Restricts curl to the LOGIN mechanism. If the server does not list it, the pass ends without
    // an AUTH command, which FallbackPass tells apart from a refused password.
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  // Curl does not copy this list, so recipients has to stay alive until curl_easy_perform has
  // returned.
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  // A refused recipient does not stop the mail to the others.
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadMessage);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(request.message.size()));
  // Curl calls the debug function in verbose mode only; without this line Exchange stays empty and
  // no mail would count as sent.
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, WatchCommands);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &result.exchange);

  result.code = curl_easy_perform(c);
  if (result.code != CURLE_OK) {
    result.error = curl_easy_strerror(result.code);
    if (errorBuffer[0] != '\0')
      result.error += std::string(": ") + errorBuffer;
    while (!result.error.empty() && (result.error.back() == '\n' || result.error.back() == '\r'))
      result.error.pop_back();
  }
  return result;
}

// The second pass, without credentials, when the first ended before a mail
// command for want of TLS or of the LOGIN mechanism; nothing otherwise.
std::optional<Pass> FallbackPass(const Pass& first, const PassResult& result) {
  // After MAIL FROM a second pass could deliver the mail twice, and after AUTH the server has
  // judged the password, which must not end in a silent send without it.
  if (!first.credentials || result.exchange.sentMail || result.exchange.sentAuth)
    return std::nullopt;
  if (result.code == CURLE_LOGIN_DENIED)
    return Pass{first.tls, false};
  // TLS could not be had, so the second pass takes it if offered. Other failures, such as a
  // certificate that does not verify, get no second pass.
  if (first.tls == Pass::Tls::Required &&
      (result.code == CURLE_USE_SSL_FAILED || result.code == CURLE_REMOTE_ACCESS_DENIED))
    return Pass{Pass::Tls::Try, false};
  return std::nullopt;
}

}  // namespace

void InitSmtp() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

SmtpOutcome SendMail(const SmtpRequest& request) {
  SmtpOutcome outcome;
  if (!IsUsableHost(request.host)) {
    outcome.error = "The SMTP server \"" + request.host + "\" is not a host name or address";
    outcome.permanent = true;
    return outcome;
  }
  if (request.port <= 0 || request.port > 65535) {
    outcome.error = "The port " + std::to_string(request.port) + " is not a TCP port";
    outcome.permanent = true;
    return outcome;
  }
  Pass first;
  // Port 465 uses TLS with or without a password. Port 587 with authentication gives Required, and
  // port 25 without it stays at None.
  if (request.port == 465) {
    first.tls = Pass::Tls::Implicit;
    first.credentials = request.authenticate;
  } else if (request.authenticate) {
    first.tls = Pass::Tls::Required;
    first.credentials = true;
  }
  const auto started = std::chrono::steady_clock::now();
  PassResult result = RunPass(request, first, long(request.timeouts.overall.count()));
  outcome.connections = 1;
  if (std::optional<Pass> second = FallbackPass(first, result)) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // Both passes share one time limit: of 60000 ms, a first pass of 15000 leaves 45000. Zero must
    // not reach RunPass, as curl takes a timeout of 0 for no limit; the first result then stands.
    const long left = long((request.timeouts.overall - spent).count());
    if (left > 0) {
      result = RunPass(request, *second, left);
      outcome.connections = 2;
      // From here first describes the pass whose result is reported, so a mail sent by the
      // fallback does not count as authenticated.
      first = *second;
    }
  }
  const Exchange& exchange = result.exchange;
  const bool anyAccepted =
      std::any_of(exchange.recipients.begin(), exchange.recipients.end(),
                  [](const SmtpRecipientReply& r) { return r.code >= 200 && r.code < 300; });
  outcome.sent = result.code == CURLE_OK && anyAccepted;
  outcome.recipients = exchange.recipients;
  // Recipients that the exchange never reached are listed too.
  for (const std::string& address : request.recipients) {
    const bool asked = std::any_of(outcome.recipients.begin(), outcome.recipients.end(),
                                   [&](const SmtpRecipientReply& r) { return r.address == address; });
    if (!asked)
      outcome.recipients.push_back({address, 0, ""});
  }
  outcome.reply = exchange.lastReply;
  outcome.authenticated = outcome.sent && first.credentials && exchange.sentAuth;
  outcome.error = result.error;
  if (!outcome.sent) {
    const bool everyRecipientRefused =
        !exchange.recipients.empty() &&
        std::all_of(exchange.recipients.begin(), exchange.recipients.end(),
                    [](const SmtpRecipientReply& r) { return r.code >= 500; });
    // lastCode is 0 when the server never answered, so a failed connection counts as temporary. A
    // 535 to AUTH is permanent, a 451 is not.
    outcome.permanent = exchange.lastCode >= 500 || everyRecipientRefused;
    if (outcome.error.empty())
      outcome.error = "no recipient was accepted";
    if (!exchange.lastReply.empty() && outcome.error.find(exchange.lastReply) == std::string::npos)
      outcome.error += " (server: " + exchange.lastReply + ")";
  }
  return outcome;
}

}  // namespace korval::mailer
