/*
 * Builds a complete mail as text, from the event and the recipient list to the encoded message.
 * ComposeBody produces body lines, and BuildMessage checks the addresses, writes the headers and
 * encodes the joined lines as quoted-printable. TableFormat must be the same for both, since one
 * picks the layout by it and the other the content type. Bad addresses are reported through an
 * error string in the result, not by an exception. Nothing is sent here.
 */
#include "mailer/mail_message.h"

#include "common/base/outside_text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "common/formats/event_line.h"
#include "common/platform/files.h"

namespace korval::mailer {
namespace {

constexpr size_t kHostNameLimit = 64;
// Counts the "=" of a soft line break but not the CRLF after it.
constexpr size_t kQuotedLineLimit = 76;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

bool IsAtomText(unsigned char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kSpecials.find(char(c)) != std::string_view::npos;
}

// Takes three bytes as one 24-bit group and writes it as four 6-bit digits; missing bytes count as
// zero and their digits become "=". The single byte "A" (0x41) gives 16, 16 and two pads: "QQ==".
std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to uint8_t matters where char is signed: a byte from 0x80 up would otherwise extend
    // its sign over the whole group.
    uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size())
      group |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size())
      group |= uint8_t(bytes[i + 2]);
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

// A display name as a header phrase: plain words as they are, other ASCII in
// quotes, anything beyond ASCII as a UTF-8 encoded word.
std::string HeaderPhrase(std::string_view name) {
  // Quotes already around the name are taken off, so that they are not escaped and quoted a second
  // time. The size check keeps a lone quote from counting as both ends.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
    name = name.substr(1, name.size() - 2);
  bool ascii = true;
  bool plain = true;
  for (unsigned char c : name) {
    if (c >= 0x80)
      ascii = false;
    if (!IsAtomText(c) && c != ' ')
      plain = false;
  }
  // This test has to come before the plain one, because a byte beyond ASCII clears both flags.
  // "UPS Team" stays as it is, while "Floor 2.1" gets quotes for its dot.
  if (!ascii)
    return "=?UTF-8?B?" + Base64(name) + "?=";
  if (plain)
    return std::string(name);
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string HeaderMailbox(const Recipient& recipient) {
  if (recipient.display.empty())
    return recipient.address;
  return HeaderPhrase(recipient.display) + " <" + recipient.address + ">";
}

// Header lines longer than a mail line should be are folded after a comma.
std::string JoinFolded(const std::string& name, const std::vector<std::string>& items) {
  std::string out = name + ": ";
  size_t lineStart = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ',';
      // The 1 is the space that follows the comma. After a fold that same space starts the new
      // line, which marks it as a continuation of the header; without it the line would read as a
      // new header.
      if (out.size() - lineStart + 1 + items[i].size() > 76) {
        out += "\r\n";
        lineStart = out.size();
      }
      out += ' ';
    }
    out += items[i];
  }
  return out + "\r\n";
}

std::string FormatTime(const char* format, const std::tm& local) {
  char buffer[128];
  // strftime returns 0 when the result does not fit and leaves the buffer undefined, so the string
  // is built from the length and is then empty.
  const size_t length = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, length);
}

std::string HostNameForId() {
  char name[256] = {};
  // The zeroed buffer is offered one byte short, so the name stays terminated even if it is cut
  // off.
  if (gethostname(name, sizeof name - 1) != 0)
    return "localhost";
  std::string host;
  for (const char* p = name; *p; ++p) {
    const char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.')
      host += c;
  }
  // Never returns an empty string, so a message ID always has a part after the "@".
  return host.empty() ? "localhost" : host;
}

// A subject as one header line: no control character, and text beyond ASCII
// as one UTF-8 encoded word.
std::string SubjectHeader(std::string_view subject) {
  std::string clean;
  bool ascii = true;
  for (unsigned char c : subject) {
    // Control characters are dropped: a line break left in the subject would end the header, and
    // the rest would be read as a header of its own.
    if (IsControl(c))
      continue;
    ascii = ascii && c < 0x80;
    clean += static_cast<char>(c);
  }
  return ascii ? clean : "=?UTF-8?B?" + Base64(clean) + "?=";
}

}  // namespace

// Mode "0" gives the test text and mode "1" the last line of the event file. Another mode, or a
// file that is unreadable or empty, leaves both fields empty and reports no error.
MailEvent EventForMode(const std::string& mode, const std::string& dataRoot) {
  MailEvent event;
  if (mode == "0") {
    event.name = kTestMailText;
    event.description = kTestMailText;
  } else if (mode == "1") {
    const auto lines = files::ReadLines(files::Resolve(dataRoot, kLastEventFileName));
    if (lines && !lines->empty()) {
      EventLineParts parts = SplitEventLine(lines->back());
      event.name = std::move(parts.name);
      event.description = std::move(parts.text);
    }
  }
  return event;
}

// Checks only what would break a header line or the angle brackets around the address, not the
// form of an address: "root" without an "@" passes.
bool IsUsableAddress(std::string_view address) {
  if (address.empty())
    return false;
  for (unsigned char c : address) {
    if (IsControl(c) || c == ' ' || c == '<' || c == '>')
      return false;
  }
  return true;
}

// All or nothing: the first unusable entry empties the list and sets the error. Empty entries are
// skipped, so an empty input gives an empty list without an error, which the caller has to check
// for itself.
Recipients ParseRecipients(std::string_view sendTo) {
  Recipients result;
  size_t start = 0;
  // With a trailing comma, start equals the size once more; substr allows that and yields an empty
  // entry, and the next start ends the loop.
  while (start <= sendTo.size()) {
    size_t comma = sendTo.find(',', start);
    if (comma == std::string_view::npos)
      comma = sendTo.size();
    const std::string_view entry = Trim(sendTo.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty())
      continue;
    Recipient recipient;
    const size_t open = entry.rfind('<');
    if (open != std::string_view::npos && entry.back() == '>') {
      recipient.display = std::string(Trim(entry.substr(0, open)));
      // The 2 stands for the two brackets. In "Ops <a@b>" the bracket is at 4 and the size is 9,
      // so 3 characters remain: "a@b". For "<>" the address is empty and fails the check below.
      recipient.address = std::string(Trim(entry.substr(open + 1, entry.size() - open - 2)));
    } else {
      recipient.address = std::string(entry);
    }
    bool usable = IsUsableAddress(recipient.address);
    for (unsigned char c : recipient.display)
      usable = usable && !IsControl(c);
    if (!usable) {
      result.error.append("\"").append(entry).append("\" is not a mail address");
      result.list.clear();
      return result;
    }
    result.list.push_back(std::move(recipient));
  }
  return result;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// TableFormat 0 gives HTML, any other value plain text. The event time goes in without masking, so
// the caller must pass it free of control characters.
std::vector<std::string> ComposeBody(uint8_t tableFormat, const MailEvent& event,
                                     const std::string& localAddress,
                                     const std::string& eventTime) {
  // Names and texts come from the data root: no line of theirs starts a row
  // or a header of its own.
  const std::string name = ControlsAsQuestionMarks(event.name);
  const std::string description = ControlsAsQuestionMarks(event.description);
  if (tableFormat != 0) {
    return {"KORVAL Manager Event Report IP: " + localAddress, "UPS Name: " + name,
            "Description: " + description, "Event Time: " + eventTime};
  }
  const std::string cell = "</b></td><td><font color=black>";
  return {
      "<html>",
      "<body>",
      "<table border=1>",
      "<Caption><b><font size=4>KORVAL Manager Event Report&nbsp;&nbsp;&nbsp;IP:&nbsp;" +
          HtmlEscape(localAddress) + "</font></b></Caption>",
      "<tr><td><b><font color=blue>UPS Name</font>" + cell + HtmlEscape(name) +
          "</font></td></tr>",
      "<tr><td><b><font color=blue>Event Description</font>" + cell +
          HtmlEscape(description) + "</font></td></tr>",
      "<tr><td><b><font color=blue>Event Time</font>" + cell + HtmlEscape(eventTime) +
          "</font></td></tr>",
      "</table>",
      "</body>",
      "</html>",
  };
}

std::string EventTimeText(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  return FormatTime("%x", local) + " " + FormatTime("%X", local);
}

// Day and month names come from fixed tables because strftime would write them in the language of
// the locale, while a mail header needs the English ones.
std::string DateHeader(std::time_t now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  localtime_r(&now, &local);
  const long offset = local.tm_gmtoff / 60;
  // The sign is split off before dividing, since / and % would both carry it. An offset of -12600
  // seconds is -210 minutes and prints as -0330.
  const long magnitude = offset < 0 ? -offset : offset;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[local.tm_wday % 7], local.tm_mday, kMonths[local.tm_mon % 12],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return buffer;
}

// Returns the last IPv4 address that the host name resolves to, or an empty string if a lookup
// fails. It does not look at the network interfaces, so a name mapped to loopback gives the
// loopback address.
std::string GetLocalIP() {
  char name[kHostNameLimit + 1] = {};
  if (gethostname(name, kHostNameLimit) != 0)
    return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
    return {};
  std::string last;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    // The cast holds because the hints restrict the results to AF_INET.
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
      last = text;
  }
  freeaddrinfo(found);
  return last;
}

std::string NewMessageId(std::time_t now) {
  std::random_device random;
  char unique[40];
  // The buffer fits the longest case: 16 hex digits, the dot, 20 characters for the time and the
  // terminator make 38. The angle brackets added below are part of the ID, so BuildMessage writes
  // it as it is.
  std::snprintf(unique, sizeof unique, "%08x%08x.%lld", random(), random(),
                static_cast<long long>(now));
  std::string id = "<";
  id.append(unique).append("@").append(HostNameForId()).append(">");
  return id;
}

std::string QuotedPrintable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t lineLength = 0;
  auto put = [&](const std::string& piece) {
    // A soft line break keeps every line within the limit, "=" included.
    if (lineLength + piece.size() > kQuotedLineLimit - 1) {
      out += "=\r\n";
      lineLength = 0;
    }
    out += piece;
    lineLength += piece.size();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    // Only CRLF counts as a line break and restarts the length. A lone CR or LF is encoded like
    // other control characters, as "=0D" or "=0A".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\r\n";
      lineLength = 0;
      ++i;
      continue;
    }
    // A space or tab at the end of a line is encoded, because mail transport may strip it: "a "
    // before a CRLF becomes "a=20". Within a line it stays literal.
    const bool lineEnd =
        i + 1 == text.size() || (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
    const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEnd);
    if (literal) {
      put(std::string(1, char(c)));
    } else {
      put(std::string{'=', kHex[c >> 4], kHex[c & 15]});
    }
  }
  return out;
}

MailMessage BuildMessage(const TMailData& data, const std::vector<std::string>& body,
                         std::time_t now, const std::string& messageId,
                         const std::string& subject) {
  MailMessage message;
  // The addresses are checked before any text is built, so a message with an error has no sender,
  // recipients or text. The sender goes into the From header as it stands and relies on this
  // check.
  if (!IsUsableAddress(data.Sender)) {
    message.error = "The sender address \"" + data.Sender + "\" is not a mail address";
    return message;
  }
  const Recipients recipients = ParseRecipients(data.SendTo);
  if (!recipients.error.empty()) {
    message.error = "Send To: " + recipients.error;
    return message;
  }
  if (recipients.list.empty()) {
    message.error = "No recipient address is set";
    return message;
  }
  message.sender = data.Sender;
  std::vector<std::string> mailboxes;
  for (const Recipient& recipient : recipients.list) {
    // The bare addresses are kept apart from the To header, whose mailboxes also carry the display
    // names.
    message.recipients.push_back(recipient.address);
    mailboxes.push_back(HeaderMailbox(recipient));
  }
  // Lines are joined with CRLF because QuotedPrintable keeps only that as a line break; with a
  // bare LF the body would arrive as "=0A" within one encoded line.
  std::string joined;
  for (size_t i = 0; i < body.size(); ++i) {
    if (i > 0)
      joined += "\r\n";
    joined += body[i];
  }
  const bool html = data.TableFormat == 0;
  std::string& text = message.text;
  text.append("Date: ").append(DateHeader(now)).append("\r\n");
  text.append("From: \"").append(kMailTitle).append("\" <").append(data.Sender).append(">\r\n");
  text += JoinFolded("To", mailboxes);
  text.append("Subject: ").append(SubjectHeader(subject)).append("\r\n");
  text += "Message-ID: " + messageId + "\r\n";
  text += "MIME-Version: 1.0\r\n";
  text +=
      std::string("Content-Type: ") + (html ? "text/html" : "text/plain") + "; charset=UTF-8\r\n";
  text += "Content-Transfer-Encoding: quoted-printable\r\n";
  // The empty line ends the headers, so any further header has to be added above it.
  text += "\r\n";
  text += QuotedPrintable(joined) + "\r\n";
  return message;
}

}  // namespace korval::mailer
