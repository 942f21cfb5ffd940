// The digest mail: its subject, its rows in the table layout and the single
// event that keeps the mail of one event.
#include "mailer/digest_mail.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/formats/event_journal.h"
#include "mailer/mail_message.h"

namespace korval::mailer {
namespace {

// Checks how a digest of events becomes the subject and the body lines of one mail. Row builds one
// event with fixed times and derives address and name from the device number; the angle brackets
// in the name make HTML escaping visible. The rows go into a MailDigest after its id and the
// number of events left out, and DigestSubject and ComposeDigestBody turn that into text.
DigestRow Row(int device, int code, const std::string& text, int64_t count = 1) {
  return {"2026-12-19T10:00:05+01:00", "2026-12-19T10:01:00+01:00", count, 7001, device,
          "10.0.0." + std::to_string(device), "UPS <" + std::to_string(device) + ">", code, text};
}

TEST(DigestMail, TheSubjectGivesTheCountAndTheMostSeriousEvent) {
  struct Case {
    const char* what;
    MailDigest digest;
    const char* subject;
  } cases[] = {
      {"one event", {1, 0, {Row(1, 3, "On battery")}}, "KORVAL Manager Event"},
      {"on battery beats back and link lost",
       {1, 0, {Row(1, 4, "Back"), Row(2, 3, "On battery"), Row(3, 1, "Link lost"),
               Row(4, 3, "On battery")}},
       "KORVAL Manager: 4 events, 2 UPS on battery"},
      {"battery low beats on battery",
       {1, 0, {Row(1, 3, "On battery"), Row(1, 6, "Battery low")}},
       "KORVAL Manager: 2 events, 1 UPS battery low"},
      {"an alarm in its own words, repeats and overflow counted",
       {1, 5, {Row(1, 20, "Enterprise alarm", 12)}},
       "KORVAL Manager: 17 events, 1 UPS: Enterprise alarm"},
      {"a group's stop is no UPS and beats link lost",
       {1, 0, {Row(1, 1, "Link lost"), Row(0, 121, "Monitoring of group 7001 stopped (killed by "
                                                  "signal 9)")}},
       "KORVAL Manager: 2 events, Monitoring of group 7001 stopped (killed by signal 9)"},
      {"on battery beats a group that runs again, which counts as no UPS",
       {1, 0, {Row(0, 123, "Monitoring of group 7001 runs again"), Row(2, 3, "On battery")}},
       "KORVAL Manager: 2 events, 1 UPS on battery"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DigestSubject(c.digest), c.subject);
  }
}

TEST(DigestMail, TheTableHasOneEscapedRowPerEventOldestFirstAndTheOverflowLast) {
  const MailDigest digest{1, 3, {Row(1, 3, "On battery"), Row(2, 20, "Alarm & more", 12)}};
  const std::vector<std::string> lines = ComposeDigestBody(0, digest, "192.168.1.5");
  std::string body;
  // The fragments below must each lie within one line, since a line feed follows every line.
  for (const std::string& line : lines)
    body += line + "\n";
  const size_t first = body.find("<td>7001</td><td>UPS &lt;1&gt;</td><td>10.0.0.1</td><td>On battery</td>");
  const size_t second = body.find(
      "<td>UPS &lt;2&gt;</td><td>10.0.0.2</td><td>Alarm &amp; more (12 times, 10:00:05-10:01:00)</td>");
  const size_t overflow = body.find("3 more events are not listed");
  // A missing fragment gives npos, the largest size_t, which could pass the order check below; so
  // presence is checked first.
  EXPECT_NE(first, std::string::npos) << body;
  EXPECT_NE(second, std::string::npos) << body;
  EXPECT_NE(overflow, std::string::npos) << body;
  EXPECT_TRUE(first < second && second < overflow);
  EXPECT_EQ(lines.front(), "<html>");
  EXPECT_EQ(lines.back(), "</html>");
}

TEST(DigestMail, ASingleEventKeepsTheMailOfOneEventWithItsOwnTime) {
  const MailDigest digest{1, 0, {Row(1, 3, "On battery")}};
  const std::vector<std::string> lines = ComposeDigestBody(1, digest, "192.168.1.5");
  ASSERT_EQ(lines.size(), 4u);
  // This layout is plain text, so the brackets stay as they are.
  EXPECT_EQ(lines[1], "UPS Name: UPS <1>");
  EXPECT_EQ(lines[2], "Description: On battery");
  EXPECT_EQ(lines[3], "Event Time: " + LocalEventTime("2026-12-19T10:00:05+01:00"));
  // The expected line above comes from LocalEventTime itself; this pins the clock time to the one
  // in the stamp.
  EXPECT_NE(lines[3].find("10:00:05"), std::string::npos);
}

// A journal line forged by a member of the group, whose name and text carry
// line breaks that would start rows of the table, lines of the text layout
// and, through the subject, headers of their own. Through the service's
// handover to the mail, the breaks are "?" and every row is one line; the
// notify command's JSON keeps them, escaped.
TEST(DigestMail, AForgedJournalLineAddsNoRowAndNoHeader) {
  const std::string forged =
      R"({"time":"2026-12-19T10:00:05+01:00","group":7001,"device":1,"address":"10.0.0.1\r\nBcc: spy@example.net",)"
      R"("name":"UPS\r\n</td></tr><tr><td>forged row\r\nX-Injected: yes","code":20,)"
      R"("text":"Alarm\r\n2026-12-19 | group 7001 | fake | 10.0.0.9 | Utility power is back\tTAB\u001b[2J"})";
  const auto record = ParseJournalLine(forged);
  ASSERT_TRUE(record) << forged;
  ASSERT_NE(record->name.find("\r\n"), std::string::npos);
  DigestRow row{record->time, record->time, 1, record->group, record->device,
                record->address, record->name, record->code, record->text};
  const MailDigest sent{7, 0, {row, Row(2, 3, "On battery")}};
  const auto digest = ParseDigest(FormatDigest(sent));
  ASSERT_TRUE(digest);
  ASSERT_EQ(digest->rows.size(), 2u);

  TMailData data;
  data.Sender = "ups@example.com";
  data.SendTo = "ops@example.com";
  for (uint8_t format : {0, 1}) {
    SCOPED_TRACE(int(format));
    data.TableFormat = format;
    const std::vector<std::string> lines = ComposeDigestBody(format, *digest, "192.168.1.5");
    // Text: the title and one line per row; HTML: one <tr> line for the
    // column titles and one per row.
    size_t rows = 0;
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find_first_of("\r\n\t\x1b"), std::string::npos) << line;
      rows += format == 0 ? line.rfind("<tr><td>", 0) == 0 : line.find(" | group ") != line.npos;
    }
    EXPECT_EQ(rows, format == 0 ? 3u : 2u);
    const MailMessage message = BuildMessage(data, lines, 1797640000, "<id@host>",
                                             DigestSubject(*digest));
    ASSERT_EQ(message.error, "");
    const std::string header = message.text.substr(0, message.text.find("\r\n\r\n"));
    EXPECT_EQ(header.find("Bcc:"), std::string::npos) << header;
    EXPECT_EQ(header.find("X-Injected"), std::string::npos) << header;
    EXPECT_EQ(message.text.find("\r\nBcc:"), std::string::npos);
    EXPECT_EQ(message.text.find("\r\nX-Injected"), std::string::npos);
  }
  const std::vector<std::string> text = ComposeDigestBody(1, *digest, "192.168.1.5");
  EXPECT_NE(text[1].find("UPS?" "?</td></tr><tr><td>forged row?" "?X-Injected: yes"), std::string::npos)
      << text[1];
  EXPECT_NE(text[1].find("Alarm??2026-12-19 | group 7001 | fake"), std::string::npos) << text[1];
  // One event alone keeps the mail of one event, and the same rule.
  const MailDigest single{8, 0, {row}};
  for (const std::string& line : ComposeDigestBody(1, single, "192.168.1.5"))
    EXPECT_EQ(line.find_first_of("\r\n\t\x1b"), std::string::npos) << line;

  const std::string json = NotifyJson(*digest);
  EXPECT_EQ(json.find_first_of("\r\t\x1b"), std::string::npos);
  EXPECT_EQ(json.find('\n'), json.size() - 1);  // one line, its own end
  const auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed.at(0).at("name"), record->name);
  EXPECT_EQ(parsed.at(0).at("text"), record->text);
}

}  // namespace
}  // namespace korval::mailer
