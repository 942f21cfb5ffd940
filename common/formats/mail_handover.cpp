/*
 * Converts mail digests, send results and mail states to JSON text and back. The parsers refuse
 * text that is no JSON object and fill absent fields with fallbacks, but a digest needs its event
 * array and a result needs a known outcome. The key names are the contract between the writing and
 * the reading function of each pair, so both must change together. FormatResultWithin formats a
 * shrinking copy again and again until the text fits its limit.
 */
#include "common/formats/mail_handover.h"

#include <algorithm>

#include "common/base/json.h"

#include "common/platform/files.h"

namespace korval {
namespace {

using nlohmann::json;

// Shared by FormatDigest and NotifyJson, so both write the same keys. The first time goes out
// twice, as "time" and "first"; ParseDigest reads it from "first".
json RowJson(const DigestRow& row) {
  return json{{"time", row.firstTime}, {"first", row.firstTime}, {"last", row.lastTime},
              {"count", row.count},    {"group", row.group},     {"device", row.device},
              {"address", row.address}, {"name", row.name},       {"code", row.code},
              {"text", row.text}};
}

// Compares with OutcomeName so that each spelling stands in one place. A new enumerator has to
// join this list too, or its name would be written but not read back.
std::optional<MailOutcome> OutcomeOf(const std::string& name) {
  for (MailOutcome outcome : {MailOutcome::Sent, MailOutcome::Transient, MailOutcome::Permanent})
    if (name == OutcomeName(outcome))
      return outcome;
  return std::nullopt;
}

}  // namespace

const char* OutcomeName(MailOutcome outcome) {
  switch (outcome) {
    case MailOutcome::Sent:
      return "sent";
    case MailOutcome::Transient:
      return "transient";
    case MailOutcome::Permanent:
      return "permanent";
  }
  // Reached when the value is none of the enumerators, for example after a cast from a number.
  return "transient";
}

std::string FormatDigest(const MailDigest& digest) {
  json rows = json::array();
  for (const DigestRow& row : digest.rows)
    rows.push_back(RowJson(row));
  return DumpJson(json{{"id", digest.id}, {"overflow", digest.overflow}, {"events", rows}});
}

std::optional<MailDigest> ParseDigest(std::string_view text) {
  const auto value = ParseJsonObject(text);
  if (!value)
    return std::nullopt;
  const auto events = value->find("events");
  // An empty array passes and gives a digest without rows.
  if (events == value->end() || !events->is_array())
    return std::nullopt;
  MailDigest digest;
  digest.id = JsonGet<uint64_t>(*value, "id", 0);
  digest.overflow = JsonGet<uint64_t>(*value, "overflow", 0);
  for (const json& item : *events) {
    // A single entry that is no object refuses the whole digest, whereas ParseResult skips such an
    // entry among its recipients.
    if (!item.is_object())
      return std::nullopt;
    DigestRow row;
    row.firstTime = JsonGet<std::string>(item, "first", "");
    // A row without "last" ends where it began, so this must follow the reading of "first".
    row.lastTime = JsonGet<std::string>(item, "last", row.firstTime);
    // A row stands for at least one event, so a count of 0 or -4 reads as 1.
    row.count = std::max<int64_t>(1, JsonGet<int64_t>(item, "count", 1));
    row.group = JsonGet<uint16_t>(item, "group", 0);
    row.device = JsonGet<int>(item, "device", 0);
    row.address = JsonGet<std::string>(item, "address", "");
    row.name = JsonGet<std::string>(item, "name", "");
    row.code = JsonGet<int>(item, "code", 0);
    row.text = JsonGet<std::string>(item, "text", "");
    digest.rows.push_back(std::move(row));
  }
  return digest;
}

std::string FormatResult(const MailResult& result) {
  json recipients = json::array();
  for (const RecipientResult& r : result.recipients)
    recipients.push_back(json{{"address", r.address}, {"code", r.code}, {"reply", r.reply}});
  return DumpJson(json{{"id", result.id},
                   {"outcome", OutcomeName(result.outcome)},
                   {"reply", result.reply},
                   {"time", result.time},
                   {"recipients", recipients}});
}

std::optional<MailResult> ParseResult(std::string_view text) {
  const auto value = ParseJsonObject(text);
  if (!value)
    return std::nullopt;
  // A missing outcome reads as the empty string, which matches no name, so the text is refused
  // rather than taken as some default outcome.
  const auto outcome = OutcomeOf(JsonGet<std::string>(*value, "outcome", ""));
  if (!outcome)
    return std::nullopt;
  MailResult result;
  result.id = JsonGet<uint64_t>(*value, "id", 0);
  result.outcome = *outcome;
  result.reply = JsonGet<std::string>(*value, "reply", "");
  result.time = JsonGet<std::string>(*value, "time", "");
  const auto recipients = value->find("recipients");
  // The recipients are optional: without an array the result is still valid and its list stays
  // empty.
  if (recipients != value->end() && recipients->is_array()) {
    for (const json& item : *recipients) {
      if (!item.is_object())
        continue;
      result.recipients.push_back({JsonGet<std::string>(item, "address", ""),
                                   JsonGet<int>(item, "code", 0), JsonGet<std::string>(item, "reply", "")});
    }
  }
  return result;
}

std::string FormatState(const MailState& state) {
  return DumpJson(json{{"mail", state.mailOn},
                   {"notify", state.notifyOn},
                   {"queued", state.queued},
                   {"overflow", state.overflow},
                   {"lastMail", state.lastMailTime},
                   {"lastResult", state.lastResult},
                   {"lastReply", state.lastReply},
                   {"nextTry", state.nextTry}});
}

// No key is required here: "{}" gives a state with both switches off, zero counts and empty texts.
std::optional<MailState> ParseState(std::string_view text) {
  const auto value = ParseJsonObject(text);
  if (!value)
    return std::nullopt;
  MailState state;
  state.mailOn = JsonGet<bool>(*value, "mail", false);
  state.notifyOn = JsonGet<bool>(*value, "notify", false);
  state.queued = JsonGet<uint64_t>(*value, "queued", 0);
  state.overflow = JsonGet<uint64_t>(*value, "overflow", 0);
  state.lastMailTime = JsonGet<std::string>(*value, "lastMail", "");
  state.lastResult = JsonGet<std::string>(*value, "lastResult", "");
  state.lastReply = JsonGet<std::string>(*value, "lastReply", "");
  state.nextTry = JsonGet<std::string>(*value, "nextTry", "");
  return state;
}

// Gives the bare array of rows, without the id and overflow that FormatDigest puts around it.
std::string NotifyJson(const MailDigest& digest) {
  json rows = json::array();
  for (const DigestRow& row : digest.rows)
    rows.push_back(RowJson(row));
  return DumpJson(rows);
}

std::string FormatResultWithin(const MailResult& result, size_t limit) {
  std::string text = FormatResult(result);
  MailResult smaller = result;
  // Each pass halves the cap on every reply: a limit of 65536 tries 65536, 32768, 16384 and so on
  // down to 1. The finished text is measured, not the replies, because JSON escaping and the other
  // fields add to the length. A text that fits at once skips all three loops and stays uncut.
  for (size_t cut = limit; text.size() > limit && cut > 0; cut /= 2) {
    // Invalid UTF-8 left by a cut becomes U+FFFD in the text.
    if (smaller.reply.size() > cut)
      smaller.reply.resize(cut);
    for (RecipientResult& r : smaller.recipients)
      if (r.reply.size() > cut)
        r.reply.resize(cut);
    text = FormatResult(smaller);
  }
  // Recipients go from the end, one at a time, so the first ones are kept as long as possible.
  while (text.size() > limit && !smaller.recipients.empty()) {
    smaller.recipients.pop_back();
    text = FormatResult(smaller);
  }
  // Runs at most once, since clearing the reply ends the loop. The id, outcome and time are left
  // whole.
  while (text.size() > limit && !smaller.reply.empty()) {
    smaller.reply.clear();
    text = FormatResult(smaller);
  }
  return text;
}

}  // namespace korval
