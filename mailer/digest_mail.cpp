/*
 * Turns a digest into the subject and the body lines of one mail. DigestSubject and
 * ComposeDigestBody both ask IsSingleEvent first and then fall back to the form of a one-event
 * mail, so subject and body switch together. Otherwise both show the total from EventCount and
 * work from the rows in the order given. No state is kept between calls, but the dates and times
 * in the body follow the process locale.
 */
#include "mailer/digest_mail.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <tuple>

#include "common/base/outside_text.h"
#include "common/model/event_codes.h"
#include "mailer/mail_message.h"

namespace korval::mailer {
namespace {

// Counts events, not rows: a row stands for as many events as its count, and the overflow adds
// those that got no row. Rows with counts 1 and 12 and an overflow of 3 give 16.
uint64_t EventCount(const MailDigest& digest) {
  uint64_t count = digest.overflow;
  for (const DigestRow& row : digest.rows)
    count += static_cast<uint64_t>(row.count);
  return count;
}

// The seconds end at character 19. Shorter text comes back whole, which also keeps substr from
// throwing on a start beyond the end.
std::string ClockTime(const std::string& rfc3339) {
  // "2026-12-19T10:00:05+01:00" -> "10:00:05"
  return rfc3339.size() >= 19 ? rfc3339.substr(11, 8) : rfc3339;
}

std::string OverflowText(uint64_t overflow) {
  return std::to_string(overflow) + (overflow == 1 ? " more event is" : " more events are") +
         " not listed: the mail queue was full";
}

}  // namespace

// One row alone is not enough: with a count of 12, or with an overflow beside it, the one-event
// layout would hide the repeats or the unlisted events.
bool IsSingleEvent(const MailDigest& digest) {
  return digest.overflow == 0 && digest.rows.size() == 1 && digest.rows[0].count == 1;
}

std::string LocalEventTime(const std::string& rfc3339) {
  std::tm parts{};
  // Text that is too short or does not yield all six numbers is returned unchanged, so the reader
  // still sees what was recorded.
  if (rfc3339.size() < 19 ||
      std::sscanf(rfc3339.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6)
    return rfc3339;
  // The tm fields count years from 1900 and months from 0, so 2026-12 becomes 126 and 11. The UTC
  // offset after the seconds is not read and nothing is converted: the clock time stays as
  // written.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  parts.tm_isdst = -1;
  char date[64], time[64];
  std::strftime(date, sizeof date, "%x", &parts);
  std::strftime(time, sizeof time, "%X", &parts);
  return std::string(date) + " " + time;
}

std::string RepeatText(const DigestRow& row) {
  if (row.count <= 1)
    return {};
  return std::to_string(row.count) + " times, " + ClockTime(row.firstTime) + "-" +
         ClockTime(row.lastTime);
}

std::string DigestSubject(const MailDigest& digest) {
  if (IsSingleEvent(digest))
    return kMailTitle;
  const uint64_t events = EventCount(digest);
  std::string subject = "KORVAL Manager: " + std::to_string(events) +
                        (events == 1 ? " event" : " events");
  // A digest can consist of overflow alone. The subject then ends with the count, because front()
  // below needs a row.
  if (digest.rows.empty())
    return subject;
  // The most serious event by the table's ranking; of equal ones the oldest.
  const DigestRow* worst = &digest.rows.front();
  // A lower rank is more serious. The strict comparison keeps the earlier row on a tie; with <=
  // the latest one would win.
  for (const DigestRow& row : digest.rows)
    if (SeriousnessRank(row.code) < SeriousnessRank(worst->code))
      worst = &row;
  // A group's event (its kernel stopped) is no UPS: its own text says it.
  if (IsGroupEvent(worst->code))
    return subject + ", " + worst->text;
  // The set counts each UPS once, however many rows it has, and only rows with the worst event's
  // code enter it. Five events can therefore end in "2 UPS".
  std::set<std::tuple<uint16_t, int, std::string>> devices;
  for (const DigestRow& row : digest.rows)
    if (row.code == worst->code && row.device != 0)
      devices.insert({row.group, row.device, row.address});
  const EventCodeInfo* info = FindEventCode(worst->code);
  // A code that is not in the table, or has no digest words there, is described by the text of the
  // worst row after a colon.
  const char* words = info != nullptr ? info->digestWords : nullptr;
  subject += ", " + std::to_string(devices.size()) + " UPS";
  subject += words ? std::string(" ") + words : ": " + ControlsAsQuestionMarks(worst->text);
  return subject;
}

std::vector<std::string> ComposeDigestBody(uint8_t tableFormat, const MailDigest& digest,
                                           const std::string& localAddress) {
  if (IsSingleEvent(digest)) {
    const DigestRow& row = digest.rows[0];
    // ComposeBody masks the name and the text itself but takes the time as given. LocalEventTime
    // passes unparsable text through, so the time is masked here.
    return ComposeBody(tableFormat, MailEvent{row.name, row.text}, localAddress,
                       LocalEventTime(ControlsAsQuestionMarks(row.firstTime)));
  }
  const std::string title = std::to_string(EventCount(digest)) + " events";
  std::vector<std::string> lines;
  if (tableFormat != 0) {
    lines.push_back("KORVAL Manager Event Report IP: " + localAddress + " (" + title + ")");
    for (const DigestRow& row : digest.rows) {
      std::string line = LocalEventTime(ControlsAsQuestionMarks(row.firstTime)) + " | group " +
                         std::to_string(row.group) + " | " + ControlsAsQuestionMarks(row.name) +
                         " | " + ControlsAsQuestionMarks(row.address) + " | " +
                         ControlsAsQuestionMarks(row.text);
      if (const std::string repeat = RepeatText(row); !repeat.empty())
        line += " (" + repeat + ")";
      lines.push_back(std::move(line));
    }
    if (digest.overflow > 0)
      lines.push_back(OverflowText(digest.overflow));
    return lines;
  }
  const std::string head = "<td><b><font color=blue>";
  lines = {"<html>", "<body>", "<table border=1>",
           "<Caption><b><font size=4>KORVAL Manager Event Report&nbsp;&nbsp;&nbsp;IP:&nbsp;" +
               HtmlEscape(localAddress) + "&nbsp;&nbsp;&nbsp;" + title + "</font></b></Caption>",
           "<tr>" + head + "Event Time</font></b></td>" + head + "Group</font></b></td>" + head +
               "UPS Name</font></b></td>" + head + "Address</font></b></td>" + head +
               "Event Description</font></b></td></tr>"};
  for (const DigestRow& row : digest.rows) {
    // The text is escaped before the repeat note is added, and the note separately; escaping the
    // sum again would turn "&amp;" into "&amp;amp;".
    std::string text = HtmlEscape(ControlsAsQuestionMarks(row.text));
    if (const std::string repeat = RepeatText(row); !repeat.empty())
      text += " (" + HtmlEscape(repeat) + ")";
    lines.push_back("<tr><td>" + HtmlEscape(LocalEventTime(ControlsAsQuestionMarks(row.firstTime))) +
                    "</td><td>" + std::to_string(row.group) + "</td><td>" +
                    HtmlEscape(ControlsAsQuestionMarks(row.name)) + "</td><td>" +
                    HtmlEscape(ControlsAsQuestionMarks(row.address)) + "</td><td>" + text +
                    "</td></tr>");
  }
  // The cell spans the five columns of the heading row. OverflowText holds only a number and fixed
  // words, so it needs no escaping.
  if (digest.overflow > 0)
    lines.push_back("<tr><td colspan=5>" + OverflowText(digest.overflow) + "</td></tr>");
  lines.insert(lines.end(), {"</table>", "</body>", "</html>"});
  return lines;
}

}  // namespace korval::mailer
