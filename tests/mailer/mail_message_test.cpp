// The event mail's content: which event, both body layouts, the recipients
// and the header, and the body encoding.
#include "mailer/mail_message.h"

#include <gtest/gtest.h>

#include <cctype>

#include "tests/support/temp_folder.h"

namespace korval::mailer {
namespace {

using testing::PutBytes;
using testing::TempFolder;

// The expected values follow fixed offsets. In "[12:00:01]  UPS-A >>  Power failure" the name runs
// from offset 12 to the space before the ">>" at 18, and the description starts four past the
// ">>", at 22. With the ">>" at offset 7, as in "[1]  U >>  Fault", there is no room for a name,
// but the text from 11 on is still the description.
TEST(EventForModeTest, TheModeAndTheLastLineOfLastEventTxtNameTheEvent) {
  struct Case {
    const char* what;
    const char* mode;
    const char* file;  // nullptr: no "LastEvent.Txt"
    const char* name;
    const char* description;
  } cases[] = {
      {"test mail", "0", nullptr, "Mail Test", "Mail Test"},
      {"event", "1", "[12:00:01]  UPS-A >>  Power failure\r\n", "UPS-A", "Power failure"},
      {"the last line counts", "1",
       "[11:00:00]  UPS-B >>  Battery low\r\n[12:00:01]  UPS-A >>  Power restored\r\n", "UPS-A",
       "Power restored"},
      {"no file", "1", nullptr, "", ""},
      {"empty file", "1", "", "", ""},
      {"no >>: the line from its fourth character", "1", "abcdef\r\n", "", "def"},
      {">> before the 15th character: no name", "1", "[1]  U >>  Fault\r\n", "", "Fault"},
      {"another mode", "2", "[12:00:01]  UPS-A >>  Power failure\r\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each row: a "LastEvent.Txt" left by an earlier row would spoil the rows
    // that expect no file.
    TempFolder data;
    // nullptr and "" are different cases: the first writes no file at all, the second an existing
    // file of no bytes. Both must give an empty event in mode "1".
    if (c.file != nullptr)
      PutBytes(data / "LastEvent.Txt", c.file);
    const MailEvent event = EventForMode(c.mode, data.path());
    EXPECT_EQ(event.name, c.name);
    EXPECT_EQ(event.description, c.description);
  }
}

// Whole vectors are compared, so a missing, extra or reordered line fails as well as a wrong one.
TEST(ComposeBodyTest, BothLayoutsLineByLine) {
  // The event holds all four characters that HTML needs escaped. The table layout must turn them
  // into entities, while the text layout must pass them on unchanged.
  const MailEvent event{"Rack <1> & Co", "Power \"failure\""};
  const std::vector<std::string> table = ComposeBody(0, event, "192.0.2.7", "12/19/26 10:00:00");
  const std::vector<std::string> expectedTable = {
      "<html>",
      "<body>",
      "<table border=1>",
      "<Caption><b><font size=4>KORVAL Manager Event Report&nbsp;&nbsp;&nbsp;IP:&nbsp;192.0.2.7"
      "</font></b></Caption>",
      "<tr><td><b><font color=blue>UPS Name</font></b></td><td><font color=black>"
      "Rack &lt;1&gt; &amp; Co</font></td></tr>",
      "<tr><td><b><font color=blue>Event Description</font></b></td><td><font color=black>"
      "Power &quot;failure&quot;</font></td></tr>",
      "<tr><td><b><font color=blue>Event Time</font></b></td><td><font color=black>"
      "12/19/26 10:00:00</font></td></tr>",
      "</table>",
      "</body>",
      "</html>",
  };
  EXPECT_EQ(table, expectedTable);
  // Format 0 alone is expected to give the table; 1, 5 and the largest uint8_t value, 255, all
  // give the text layout. The cast in the trace is needed because a uint8_t would print as a
  // character.
  for (uint8_t format : {1, 5, 255}) {
    SCOPED_TRACE(int(format));
    const std::vector<std::string> expectedText = {
        "KORVAL Manager Event Report IP: 192.0.2.7", "UPS Name: Rack <1> & Co",
        "Description: Power \"failure\"", "Event Time: 12/19/26 10:00:00"};
    EXPECT_EQ(ComposeBody(format, event, "192.0.2.7", "12/19/26 10:00:00"), expectedText);
  }
}

// One bad entry refuses the whole list: those rows expect an error and no recipients at all. An
// empty SendTo is no error at this level; BuildMessage is what refuses it. Empty entries after
// trailing commas are dropped, and quotes stay part of the display name.
TEST(RecipientsTest, SendToSplitsAtCommasInOrder) {
  struct Case {
    const char* sendTo;
    std::vector<std::pair<std::string, std::string>> expected;  // display, address
    bool refused;
  } cases[] = {
      {"a@example.com", {{"", "a@example.com"}}, false},
      {" b@example.com , a@example.com ", {{"", "b@example.com"}, {"", "a@example.com"}}, false},
      {"Ops Team <ops@example.com>,boss@example.com",
       {{"Ops Team", "ops@example.com"}, {"", "boss@example.com"}},
       false},
      {"\"Night Shift\" <night@example.com>", {{"\"Night Shift\"", "night@example.com"}}, false},
      {"a@example.com,,", {{"", "a@example.com"}}, false},
      {"", {}, false},
      {"a@example.com\r\nBcc: spy@example.com", {}, true},
      {"Ops\nTeam <ops@example.com>", {}, true},
      {"two words@example.com", {}, true},
      {"<>", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sendTo);
    const Recipients parsed = ParseRecipients(c.sendTo);
    EXPECT_EQ(!parsed.error.empty(), c.refused) << parsed.error;
    // Recipients become plain pairs here, which compare with == and which gtest can print when a
    // row fails.
    std::vector<std::pair<std::string, std::string>> got;
    for (const Recipient& r : parsed.list)
      got.emplace_back(r.display, r.address);
    EXPECT_EQ(got, c.expected);
  }
}

// shape: 'A' an upper-case letter, 'a' a lower-case one, '9' a digit, '+' a
// sign; any other character stands for itself.
bool HasShape(const std::string& text, const std::string& shape) {
  // The sizes must agree before the loop, since shape is indexed with positions of text.
  if (text.size() != shape.size())
    return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (shape[i]) {
      case 'A':
        // The character tests of <cctype> are undefined for negative values, and a plain char
        // above 127 may be negative, hence the casts.
        if (!std::isupper(static_cast<unsigned char>(c)))
          return false;
        break;
      case 'a':
        if (!std::islower(static_cast<unsigned char>(c)))
          return false;
        break;
      case '9':
        if (!std::isdigit(static_cast<unsigned char>(c)))
          return false;
        break;
      case '+':
        if (c != '+' && c != '-')
          return false;
        break;
      default:
        if (c != shape[i])
          return false;
    }
  }
  return true;
}

bool IsHeaderLine(const std::string& line) {
  // A folded continuation starts with a space and must carry something after it; a line of one
  // space is refused.
  if (!line.empty() && line[0] == ' ')
    return line.size() > 1;
  const size_t colon = line.find(": ");
  // A colon at position 0 would mean a field without a name. An empty line ends here too, because
  // it holds no colon.
  if (colon == std::string::npos || colon == 0)
    return false;
  // Names may hold letters and hyphens, so "MIME-Version" passes, while a stray piece of an
  // address list fails at its first space, '<' or '@'.
  for (size_t i = 0; i < colon; ++i) {
    if (!std::isalpha(static_cast<unsigned char>(line[i])) && line[i] != '-')
      return false;
  }
  return true;
}

TEST(BuildMessageTest, TheHeaderHasItsFieldsAndNoValueOpensALineOfItsOwn) {
  TMailData data;
  data.Sender = "ups@example.com";
  data.SendTo = "Ops Team <ops@example.com>, Müller <m@example.com>, x@example.com";
  const MailMessage message = BuildMessage(data, {"<html>", "</html>"}, 1797640000, "<id@host>");
  ASSERT_EQ(message.error, "");
  EXPECT_EQ(message.sender, "ups@example.com");
  // The envelope gets bare addresses; display names belong to the To field alone.
  EXPECT_EQ(message.recipients,
            (std::vector<std::string>{"ops@example.com", "m@example.com", "x@example.com"}));
  const std::string& text = message.text;
  const size_t headerEnd = text.find("\r\n\r\n");
  ASSERT_NE(headerEnd, std::string::npos);
  // The cut keeps the line break of the last field, so the line loop below finds a "\r\n" for each
  // line, the last one included.
  const std::string header = text.substr(0, headerEnd + 2);
  for (const char* field :
       {"From: \"KORVAL Manager Event\" <ups@example.com>\r\n", "Subject: KORVAL Manager Event\r\n",
        "Message-ID: <id@host>\r\n", "MIME-Version: 1.0\r\n",
        "Content-Type: text/html; charset=UTF-8\r\n",
        "To: Ops Team <ops@example.com>, =?UTF-8?B?TcO8bGxlcg==?= <m@example.com>,"}) {
    EXPECT_NE(header.find(field), std::string::npos) << field;
  }
  const size_t date = header.find("Date: ");
  ASSERT_NE(date, std::string::npos);
  // The value starts 6 characters after "Date: " begins and ends at the line break. Its shape is
  // compared, not its text, so the test does not depend on the time zone.
  EXPECT_TRUE(HasShape(header.substr(date + 6, header.find("\r\n", date) - date - 6),
                       "Aaa, 99 Aaa 9999 99:99:99 +9999"))
      << header;
  // Every header line is a field or a folded continuation; none is longer than 78.
  size_t start = 0;
  while (start < header.size()) {
    const size_t end = header.find("\r\n", start);
    const std::string line = header.substr(start, end - start);
    EXPECT_TRUE(IsHeaderLine(line)) << line;
    EXPECT_LE(line.size(), 78u) << line;
    start = end + 2;
  }

  data.TableFormat = 1;
  EXPECT_NE(BuildMessage(data, {"x"}, 0, "<id@host>").text.find("Content-Type: text/plain"),
            std::string::npos);
  for (const char* sender : {"ups@example.com\r\nBcc: spy@example.com", "", "a b@example.com"}) {
    SCOPED_TRACE(sender);
    data.Sender = sender;
    EXPECT_NE(BuildMessage(data, {"x"}, 0, "<id@host>").error, "");
  }
  // The valid sender is put back first, so that the error can come only from the empty SendTo.
  data.Sender = "ups@example.com";
  data.SendTo = "";
  EXPECT_NE(BuildMessage(data, {"x"}, 0, "<id@host>").error, "");
}

// A decoder that knows only what the encoder must produce.
std::string DecodeQuotedPrintable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
    } else if (text.compare(i + 1, 2, "\r\n") == 0) {
      // A soft line break adds nothing to the output. These two steps and the loop's own ++i pass
      // over the '=', CR and LF.
      i += 2;
    } else {
      // The two hex digits make one byte, so "=C3" gives 0xC3. Anything that does not start as a
      // hex number makes stoi throw, which fails the test.
      out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

// Each part of the body strains one rule: a line over the limit, non-ASCII bytes, a space and a
// tab before a line break, and 200 '=' signs. Those grow to 600 characters when escaped, so the
// breaks must fall between escapes and not inside one.
TEST(QuotedPrintableTest, RoundTripWithinTheLineLimit) {
  const std::string body = "<tr><td>" + std::string(120, 'x') + "=</td></tr>\r\nGrüße, 電源 \r\n" +
                           "tab\tend\t\r\n.dot\r\n" + std::string(200, '=');
  const std::string encoded = QuotedPrintable(body);
  EXPECT_EQ(DecodeQuotedPrintable(encoded), body);
  size_t start = 0;
  while (start < encoded.size()) {
    size_t end = encoded.find("\r\n", start);
    // The last line may have no line break. Then start ends up past the size and the loop stops.
    if (end == std::string::npos)
      end = encoded.size();
    const std::string line = encoded.substr(start, end - start);
    EXPECT_LE(line.size(), 76u) << line;
    // Mail systems may strip white space at a line's end, so it has to be escaped or followed by a
    // soft break.
    EXPECT_TRUE(line.empty() || (line.back() != ' ' && line.back() != '\t')) << line;
    for (unsigned char c : line)
      EXPECT_TRUE((c >= 33 && c <= 126) || c == ' ' || c == '\t');
    start = end + 2;
  }
}

}  // namespace
}  // namespace korval::mailer
