// The bytes of the JSON that the suite stores, written out in full: the
// journal's line (docs/journal.md) and the mail hand-over files
// (docs/service.md). Readers of other programs and of older versions read
// these files, so a change of their bytes is a change of format, never a
// side effect of moving code.
#include <string>

#include <gtest/gtest.h>

#include "common/formats/event_journal.h"
#include "common/formats/mail_handover.h"

namespace korval {
namespace {

JournalRecord Record(std::string name, std::string text) {
  JournalRecord record;
  record.time = "2026-12-19T09:30:00+01:00";
  record.group = 7001;
  record.device = 3;
  record.address = "192.168.1.10";
  record.name = std::move(name);
  record.code = 5;
  record.text = std::move(text);
  return record;
}

TEST(StoredJsonGolden, JournalLineEscapesControlsDelAndC1AndReplacesBytesThatAreNoUtf8) {
  // Every C0 control, DEL, the first and last C1 control, quote and
  // backslash, a byte that is no UTF-8 (Latin-1 e acute), an overlong form,
  // a surrogate, a lone continuation byte, a sequence cut short, and UTF-8
  // of two, three and four bytes.
  std::string controls;
  for (int c = 0; c < 0x20; ++c)
    controls += static_cast<char>(c);
  const std::string name = controls + "\x7F" "\xC2\x80" "\xC2\x9F" "\xC2\xA0" "\"\\/";
  const std::string text = "caf\xE9 \xC0\xAF \xED\xA0\x80 \x80 \xE2\x82 "
                           "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(JournalLine(Record(name, text)),
            "{\"time\":\"2026-12-19T09:30:00+01:00\",\"group\":7001,\"device\":3,"
            "\"address\":\"192.168.1.10\",\"name\":\""
            "\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007"
            "\\u0008\\t\\n\\u000B\\u000C\\r\\u000E\\u000F"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017"
            "\\u0018\\u0019\\u001A\\u001B\\u001C\\u001D\\u001E\\u001F"
            "\\u007F\\u0080\\u009F\xC2\xA0\\\"\\\\/\","
            "\"code\":5,\"text\":\""
            "caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD "
            "\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD "
            "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}\n");
}

TEST(StoredJsonGolden, JournalLineCutsNamesAndTextsAtACharacterWithin1000Bytes) {
  struct Case {
    const char* what;
    std::string field;
    std::string written;
  } cases[] = {
      {"exactly 1000 bytes stay", std::string(1000, 'a'), std::string(1000, 'a')},
      {"the 1001st byte goes", std::string(1001, 'a'), std::string(1000, 'a')},
      {"a euro sign across the limit goes whole", std::string(998, 'a') + "\xE2\x82\xAC",
       std::string(998, 'a')},
      {"a euro sign that ends at the limit stays", std::string(997, 'a') + "\xE2\x82\xAC" "b",
       std::string(997, 'a') + "\xE2\x82\xAC"},
      {"the cut counts U+FFFD as written, three bytes", std::string(400, '\xE9'),
       [] {
         std::string s;
         for (int i = 0; i < 333; ++i)
           s += "\xEF\xBF\xBD";
         return s;
       }()},
      // An escape counts as the character it stands for: the limit is of UTF-8.
      {"escapes count as one byte", std::string(1000, '\x01') + "x",
       [] {
         std::string s;
         for (int i = 0; i < 1000; ++i)
           s += "\\u0001";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(JournalLine(Record(c.field, c.field)),
              "{\"time\":\"2026-12-19T09:30:00+01:00\",\"group\":7001,\"device\":3,"
              "\"address\":\"192.168.1.10\",\"name\":\"" + c.written +
                  "\",\"code\":5,\"text\":\"" + c.written + "\"}\n");
  }
}

TEST(StoredJsonGolden, TimesOfBothHalvesOfTheYearOfASkippedHourAndOfOtherZones) {
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(Rfc3339(ToDateTime(LocalTime{2026, 12, 19, 9, 30, 5, 600})),
            "2026-12-19T09:30:05+01:00");
  EXPECT_EQ(Rfc3339(ToDateTime(LocalTime{2026, 7, 1, 23, 59, 59, 0})),
            "2026-07-01T23:59:59+02:00");
  // A wall time that the spring change skips keeps its digits with the offset
  // that names the moment mktime takes it for, so the text reads back to it.
  const DateTime skipped = ToDateTime(LocalTime{2026, 3, 29, 2, 30, 0, 0});
  EXPECT_EQ(Rfc3339(skipped), "2026-03-29T02:30:00+01:00");
  EXPECT_EQ(ParseRfc3339(Rfc3339(skipped)), LocalToEpoch(ToLocalTime(skipped)));
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(Rfc3339(ToDateTime(LocalTime{1999, 1, 2, 3, 4, 5, 0})), "1999-01-02T03:04:05+00:00");
  setenv("TZ", "<-0330>3:30", 1);
  tzset();
  EXPECT_EQ(Rfc3339(ToDateTime(LocalTime{2026, 3, 4, 5, 6, 7, 0})), "2026-03-04T05:06:07-03:30");
  EXPECT_EQ(Rfc3339(std::chrono::system_clock::from_time_t(0)), "1969-12-31T20:30:00-03:30");
  if (old != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// The hand-over files: keys in the order of their names, no blanks, one LF
// at the end; control characters as \u00xx (lower-case hex), DEL and C1 as
// they are, bytes that are no UTF-8 as U+FFFD.
const std::string kHardText = "a\x01" "b\x1F\t\n\x7F" "\xC2\x85" "\"\\\xE9" "\xE2\x82\xAC";
const std::string kHardJson =
    "a\\u0001b\\u001f\\t\\n\x7F" "\xC2\x85" "\\\"\\\\\xEF\xBF\xBD" "\xE2\x82\xAC";

TEST(StoredJsonGolden, MailDigestAndNotifyInput) {
  MailDigest digest;
  digest.id = 42;
  digest.overflow = 3;
  DigestRow row;
  row.firstTime = "2026-12-19T10:00:05+01:00";
  row.lastTime = "2026-12-19T10:01:00+01:00";
  row.count = 12;
  row.group = 7001;
  row.device = 3;
  row.address = "192.168.1.10";
  row.name = kHardText;
  row.code = 20;
  row.text = "Enterprise alarm";
  digest.rows.push_back(row);
  const std::string rowJson =
      "{\"address\":\"192.168.1.10\",\"code\":20,\"count\":12,\"device\":3,"
      "\"first\":\"2026-12-19T10:00:05+01:00\",\"group\":7001,"
      "\"last\":\"2026-12-19T10:01:00+01:00\",\"name\":\"" + kHardJson + "\","
      "\"text\":\"Enterprise alarm\",\"time\":\"2026-12-19T10:00:05+01:00\"}";
  EXPECT_EQ(FormatDigest(digest), "{\"events\":[" + rowJson + "],\"id\":42,\"overflow\":3}\n");
  EXPECT_EQ(NotifyJson(digest), "[" + rowJson + "]\n");
  EXPECT_EQ(FormatDigest(MailDigest{}), "{\"events\":[],\"id\":0,\"overflow\":0}\n");
}

TEST(StoredJsonGolden, MailResultAndState) {
  MailResult result;
  result.id = 7;
  result.outcome = MailOutcome::Permanent;
  result.reply = kHardText;
  result.time = "2026-12-19T10:01:02+01:00";
  result.recipients = {{"a@example.org", 250, "2.1.5 Ok"}, {"b@example.org", 550, "no"}};
  EXPECT_EQ(FormatResult(result),
            "{\"id\":7,\"outcome\":\"permanent\",\"recipients\":["
            "{\"address\":\"a@example.org\",\"code\":250,\"reply\":\"2.1.5 Ok\"},"
            "{\"address\":\"b@example.org\",\"code\":550,\"reply\":\"no\"}],"
            "\"reply\":\"" + kHardJson + "\",\"time\":\"2026-12-19T10:01:02+01:00\"}\n");

  MailState state;
  state.mailOn = true;
  state.notifyOn = false;
  state.queued = 5;
  state.overflow = 1;
  state.lastMailTime = "2026-12-19T10:01:02+01:00";
  state.lastResult = "transient";
  state.lastReply = kHardText;
  state.nextTry = "";
  EXPECT_EQ(FormatState(state),
            "{\"lastMail\":\"2026-12-19T10:01:02+01:00\",\"lastReply\":\"" + kHardJson +
                "\",\"lastResult\":\"transient\",\"mail\":true,\"nextTry\":\"\","
                "\"notify\":false,\"overflow\":1,\"queued\":5}\n");
}

}  // namespace
}  // namespace korval
