// The event mail: which event the mode argument names, the body in its two
// layouts, the recipients of "SendTo" and the whole message text with its
// header. Values from files never start a header line of their own: an
// address with a line break or another control character is refused.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "mailer/mail_settings.h"

namespace korval::mailer {

inline constexpr const char* kMailTitle = "KORVAL Manager Event";
inline constexpr const char* kTestMailText = "Mail Test";

struct MailEvent {
  std::string name;         // the UPS name
  std::string description;  // the event text; empty: no mail
};

// "0": the test mail; "1": the last line of "LastEvent.Txt" in the data root;
// anything else: no event.
MailEvent EventForMode(const std::string& mode, const std::string& dataRoot);

struct Recipient {
  std::string display;  // the display name, empty for a bare address
  std::string address;
};

struct Recipients {
  std::vector<Recipient> list;
  std::string error;  // the first entry that is not an address
};

// Splits at commas, in order; each entry is a bare address or a display
// name followed by the address in angle brackets. Empty entries are skipped.
Recipients ParseRecipients(std::string_view sendTo);
// An address usable in an envelope command and a header: not empty, no blank,
// no control character, no angle bracket.
bool IsUsableAddress(std::string_view address);

std::string HtmlEscape(std::string_view text);

// The table layout for TableFormat 0, else the text layout.
std::vector<std::string> ComposeBody(uint8_t tableFormat, const MailEvent& event,
                                     const std::string& localAddress, const std::string& eventTime);

// The locale's short date, a blank and its long time, of now.
std::string EventTimeText(std::time_t now);
// RFC 5322 date of the local time with its offset, in English whatever the locale.
std::string DateHeader(std::time_t now);
// The dotted form of the last IPv4 address the host name resolves to; empty
// when it does not resolve.
std::string GetLocalIP();

struct MailMessage {
  std::string sender;                   // envelope sender
  std::vector<std::string> recipients;  // envelope recipients, in order
  std::string text;                     // header and body, CR LF line ends
  std::string error;                    // why no message could be made
};

// subject: any text; control characters are dropped, and a subject beyond
// ASCII goes as a UTF-8 encoded word.
MailMessage BuildMessage(const TMailData& data, const std::vector<std::string>& body,
                         std::time_t now, const std::string& messageId,
                         const std::string& subject = kMailTitle);
// "<random.time@host>"
std::string NewMessageId(std::time_t now);
// Body text in quoted-printable, lines of at most 76 characters.
std::string QuotedPrintable(std::string_view text);

}  // namespace korval::mailer
