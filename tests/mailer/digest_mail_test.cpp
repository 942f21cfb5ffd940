// The digest mail: its subject, its rows in the table layout and the single
// event that keeps the mail of one event.
#include "mailer/digest_mail.h"

#include <gtest/gtest.h>

namespace korval::mailer {
namespace {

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
  for (const std::string& line : lines)
    body += line + "\n";
  const size_t first = body.find("<td>7001</td><td>UPS &lt;1&gt;</td><td>10.0.0.1</td><td>On battery</td>");
  const size_t second = body.find(
      "<td>UPS &lt;2&gt;</td><td>10.0.0.2</td><td>Alarm &amp; more (12 times, 10:00:05-10:01:00)</td>");
  const size_t overflow = body.find("3 more events are not listed");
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
  EXPECT_EQ(lines[1], "UPS Name: UPS <1>");
  EXPECT_EQ(lines[2], "Description: On battery");
  EXPECT_EQ(lines[3], "Event Time: " + LocalEventTime("2026-12-19T10:00:05+01:00"));
  EXPECT_NE(lines[3].find("10:00:05"), std::string::npos);
}

}  // namespace
}  // namespace korval::mailer
