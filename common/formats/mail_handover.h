// What the service hands the mail notifier, and what comes back. The service
// reads the event journal, gathers the events to be mailed into a digest and
// writes it whole into "MailDigest.json" of the data root; it then starts
// "Herald 1", which takes the lock of "MailDigest.lock" for its whole send
// (one Herald sends at a time: the service writes a new digest only while it
// can take that lock itself), mails the digest, writes "MailResult.json" with
// the server's answer for each recipient and removes the digest. The service
// reads the result when it reaps that Herald. Herald's test mail writes its
// outcome into "MailTest.json", which the settings dialog shows, and the
// service keeps the mail state that `korvalctl status` shows in
// "MailState.json". Every file here is written whole (a temporary file, then
// rename), so a reader sees the old file or the new one, never half of one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korval {

inline constexpr const char* kMailDigestFile = "MailDigest.json";
inline constexpr const char* kMailLockFile = "MailDigest.lock";
inline constexpr const char* kMailResultFile = "MailResult.json";
inline constexpr const char* kMailTestFile = "MailTest.json";
inline constexpr const char* kMailStateFile = "MailState.json";
// The reply in "MailTest.json" when the service got command 4 while its mail
// switch is off.
inline constexpr const char* kMailIsOff = "mail is off";

// Herald's exit status when the digest's mail was accepted but its result
// could not be written: the service counts that as sent. Any other status
// without a result counts as a failure that may work later.
inline constexpr int kHeraldSentResultLost = 3;

// One row of a digest: one event, or a standing condition (the same code of
// the same UPS) seen count times between firstTime and lastTime.
struct DigestRow {
  std::string firstTime;  // RFC 3339 local time with offset, as in the journal
  std::string lastTime;
  int64_t count = 1;
  uint16_t group = 0;
  int device = 0;
  std::string address;
  std::string name;
  int code = 0;
  std::string text;
};

struct MailDigest {
  uint64_t id = 0;
  // Events that found the queue full and are not listed.
  uint64_t overflow = 0;
  std::vector<DigestRow> rows;  // oldest first
};

// How a send ended, as the service acts on it.
enum class MailOutcome {
  Sent,       // accepted for at least one recipient
  Transient,  // no connection, TLS, a 4xx reply: worth another try later
  Permanent,  // a 5xx reply, every recipient refused, unusable settings
};

struct RecipientResult {
  std::string address;
  int code = 0;       // the server's reply to RCPT TO; 0 when not asked
  std::string reply;  // that reply's text
};

struct MailResult {
  uint64_t id = 0;  // the digest's id; 0 for a mail without a digest
  MailOutcome outcome = MailOutcome::Transient;
  std::string reply;  // the server's reply to the mail, or the reason it did not go
  std::vector<RecipientResult> recipients;
  std::string time;  // when the send ended, RFC 3339
};

// The outcome of the last mail as the service shows it.
struct MailState {
  bool mailOn = false;
  bool notifyOn = false;
  uint64_t queued = 0;    // events waiting for a mail, the one being sent included
  uint64_t overflow = 0;  // events dropped on a full queue since the last mail
  std::string lastMailTime;
  std::string lastResult;  // "sent", "transient", "permanent"
  std::string lastReply;
  std::string nextTry;  // RFC 3339 of the next try after a failure; empty when none
};

// JSON texts; invalid UTF-8 in names and texts becomes U+FFFD.
std::string FormatDigest(const MailDigest& digest);
std::optional<MailDigest> ParseDigest(std::string_view text);
std::string FormatResult(const MailResult& result);
std::optional<MailResult> ParseResult(std::string_view text);
std::string FormatState(const MailState& state);
std::optional<MailState> ParseState(std::string_view text);
const char* OutcomeName(MailOutcome outcome);

// The digest's events as the notify command gets them: a JSON array of
// objects with time, group, device, address, name, code, text, count, first
// and last time.
std::string NotifyJson(const MailDigest& digest);

// The room Herald takes for "MailResult.json" before it connects, so that a
// disk that fills during the send cannot cost the result of a mail that went
// (ReservedFile of common/platform/whole_file.h).
inline constexpr size_t kMailResultRoom = 64 * 1024;

// FormatResult cut to at most limit bytes: the server's replies are cut
// (then, if need be, the last recipients left out) until it fits.
std::string FormatResultWithin(const MailResult& result, size_t limit);

}  // namespace korval
