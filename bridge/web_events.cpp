/*
 * Turns the query of an events request into a checked EventQuery, reads the matching journal
 * records and gives them back as one JSON body with its tag. A value that does not read ends the
 * parse with a sentence in error, before the journal is touched. EventFollower is the live side:
 * it keeps a position in the journal and moves it on with each NewEvents call. Both sides build
 * their records with RecordObject, so a page sees the same fields either way.
 */
#include "bridge/web_events.h"

#include "common/base/json.h"
#include "common/formats/event_journal.h"
#include "common/base/ipv4.h"

namespace korval::bridge {
namespace {

using Json = nlohmann::ordered_json;

// Digits alone are accepted, so a sign, a space or an empty text gives nullopt. The limit of nine
// digits keeps value below 10^9, far from overflow; leading zeros count, so 0000000005 is refused
// though its value is 5.
std::optional<int64_t> WholeNumber(const std::string& text, int64_t low, int64_t high) {
  if (text.empty() || text.size() > 9)
    return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high)
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<EventQuery> ParseEventQuery(const HttpRequest& request, std::string& error) {
  EventQuery q;
  if (const auto since = request.QueryValue("since")) {
    q.since = ParseSince(*since);
    if (!q.since) {
      error = "since is YYYY-MM-DD or an RFC 3339 time";
      return std::nullopt;
    }
  }
  if (const auto group = request.QueryValue("group")) {
    const auto port = WholeNumber(*group, 1, 65535);
    if (!port) {
      error = "group is a group port, 1 to 65535";
      return std::nullopt;
    }
    q.group = static_cast<uint16_t>(*port);
  }
  if (const auto device = request.QueryValue("device")) {
    if (const auto number = WholeNumber(*device, 1, 64)) {
      q.device = static_cast<int>(*number);
    } else if (IsDottedIPv4(*device)) {
      q.address = *device;
    } else {
      error = "device is a device number (1 to 64) or a dotted address";
      return std::nullopt;
    }
  }
  // A number picks out a device just together with its group: device=3 alone is refused, while a
  // dotted address can stand alone.
  if (q.device && !q.group) {
    error = "a device number needs its group (or give the device's address)";
    return std::nullopt;
  }
  if (const auto limit = request.QueryValue("limit")) {
    const auto value = WholeNumber(*limit, 1, static_cast<int64_t>(kMaxEventLimit));
    if (!value) {
      error = "limit is a number from 1 to 1000";
      return std::nullopt;
    }
    q.limit = static_cast<size_t>(*value);
  }
  return q;
}

namespace {

Json RecordObject(const JournalRecord& r) {
  return {{"time", r.time},   {"group", r.group}, {"device", r.device}, {"address", r.address},
          {"name", r.name},   {"code", r.code},   {"text", r.text}};
}

}  // namespace

struct EventFollower::Position {
  JournalPosition at;
};

// dataRoot_ must be declared before at_: JournalEnd reads the member, since the parameter has been
// moved from by then.
EventFollower::EventFollower(std::string dataRoot)
    : dataRoot_(std::move(dataRoot)),
      at_(std::make_unique<Position>(Position{JournalEnd(dataRoot_)})) {}

std::vector<std::string> EventFollower::NewEvents() {
  std::vector<std::string> out;
  const auto read = ReadJournal(dataRoot_, at_->at, 100);
  for (const JournalRecord& record : read.records)
    out.push_back(JsonText(RecordObject(record)));
  at_->at = read.next;
  return out;
}

ApiReply EventsReply(const std::string& dataRoot, const EventQuery& query) {
  JournalFilter filter;
  if (query.since)
    filter.since = *query.since;
  if (query.group)
    filter.group = *query.group;
  if (query.device)
    filter.device = *query.device;
  // An address filter is applied here: more records are read so that the
  // limit still counts the matching ones.
  const auto records =
      ReadJournalNewest(dataRoot, filter, query.address ? kMaxEventLimit * 10 : query.limit);
  Json events = Json::array();
  for (const JournalRecord& record : records.records) {
    if (query.address && record.address != *query.address)
      continue;
    if (events.size() >= query.limit)
      break;
    events.push_back(RecordObject(record));
  }
  ApiReply reply;
  reply.body =
      DumpJson(Json{{"version", 1}, {"events", std::move(events)}, {"damaged", records.damaged}});
  reply.etag = BodyTag(reply.body);
  return reply;
}


// Defined here, where Position is complete: unique_ptr needs the full type to delete it, and the
// header just declares it.
EventFollower::~EventFollower() = default;
EventFollower::EventFollower(EventFollower&&) noexcept = default;
EventFollower& EventFollower::operator=(EventFollower&&) noexcept = default;

}  // namespace korval::bridge
