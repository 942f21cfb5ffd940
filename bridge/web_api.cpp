/*
 * Builds the JSON replies of the web interface from a snapshot of the devices: status, health, a
 * device's day log and the page's texts. Each reply function gathers its data into an ordered JSON
 * document, serialises it and, where a client may cache the body, adds a tag hashed from it. The
 * status tag is hashed from a second document without clock-driven fields. History is the
 * exception to working from the snapshot alone, as it reads the device's log and settings files on
 * each call. Parsers for the day and time texts of requests stand beside them.
 */
#include "bridge/web_api.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include "bridge/variables.h"
#include "common/base/json.h"
#include "common/formats/data_root.h"
#include "common/model/device_state.h"
#include "common/model/vocabulary.h"
#include "common/formats/display_texts.h"
#include "common/platform/files.h"
#include "common/base/ipv4.h"

namespace korval::bridge {
namespace {

using Json = nlohmann::ordered_json;
// DateTime counts days, so a difference times this gives seconds, and seconds divided by it give
// the fraction of a day.
constexpr double kSecondsPerDay = 86400.0;

// Names and texts come from files that outside programs write: bytes that
// are not UTF-8 become U+FFFD instead of breaking the document.
std::string Dump(const Json& doc) {
  return DumpJson(doc);
}

// The display program's texts that the page shows too, so that both name
// things alike; their English is the display program's.
constexpr const char* kDisplayKeysShown[] = {
    "Dsp10", "Dsp11", "Dsp12", "Dsp13", "Dsp14", "Dsp15", "Dsp16", "Dsp17", "Dsp18", "Dsp19",
    "Dsp20", "Dsp21", "Dsp22", "Dsp30", "Dsp31", "Dsp32", "Dsp33", "Dsp34", "Dsp35", "Dsp36",
    "Dsp37", "Dsp38", "Dsp39", "Dsp40", "Dsp41", "Dsp42", "Dsp43", "Dsp44", "Dsp45", "Dsp46", "Dsp47", "Dsp48", "Dsp51",
    "Dsp52", "Dsp53", "Dsp54", "Dsp56", "Dsp57", "Dsp60", "Dsp61",
};

// The page's own texts and the English built in for each.
struct TextDefault {
  const char* key;
  const char* english;
};
constexpr TextDefault kWebTexts[] = {
    {"Web0", "KORVALdesk: UPS status"},
    {"Web1", "Overview"},
    {"Web2", "Events"},
    {"Web3", "Live"},
    {"Web4", "Polling every second: the live stream cannot be opened"},
    {"Web5", "The bridge does not answer"},
    {"Web6", "No group is listed yet."},
    {"Web7", "Voltages (V)"},
    {"Web8", "Load and charge (%), temperature (°C)"},
    {"Web9", "Events of this device"},
    {"Web10", "all groups"},
    {"Web11", "Since"},
    {"Web12", "Show"},
    {"Web13", "No events."},
    {"Web14", "At most"},
};

// States other than Fresh and Stale are all reported as "missing".
const char* DisplayStateName(DisplayFile::State state) {
  switch (state) {
    case DisplayFile::State::Fresh:
      return "fresh";
    case DisplayFile::State::Stale:
      return "stale";
    default:
      return "missing";
  }
}

// The mask keeps the number to six hex digits, which with "#" and the closing zero fill the buffer
// exactly: 0xff8000 gives "#ff8000".
std::string Colour(uint32_t rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06x", static_cast<unsigned>(rgb & 0xffffff));
  return text;
}

// Turns away NaN, infinities, zero and negative times, so that a field never filled in becomes
// null in the document and not a date.
std::optional<DateTime> ValidTime(DateTime value) {
  if (!std::isfinite(value) || value <= 0.0)
    return std::nullopt;
  return value;
}

// Makes the object of one device for the status document and for DeviceJson. now is used only for
// the age, so with withAge false the result does not depend on the clock value passed in.
Json DeviceObject(const UpsDevice& d, const WebTexts& texts, DateTime now, bool withAge) {
  const DeviceRecord& r = d.record;
  const DeviceState state = StateOf(r, d.displayFresh);
  const StateLook& look = LookOf(state);
  // In these two states the whole "values" member becomes null, so that old readings are not shown
  // as current ones.
  const bool values = state != DeviceState::NoData && state != DeviceState::LinkLost;
  // d.number counts from 0, the document from 1. A device without a display name is shown by its
  // address.
  Json device = {
      {"group", d.group},
      {"number", d.number + 1},
      {"address", d.address},
      {"name", d.displayName.empty() ? d.address : d.displayName},
      {"ups", d.upsName},
      {"kind", KindName(d.kind)},
      {"kindText", texts.Get(KindWordKey(d.kind))},
      {"state", look.name},
      // The words of the suite's vocabulary (common/model/vocabulary.h), as
      // korvalctl and the display program say them.
      {"stateText", texts.Get(StateWordKey(state, d.neverAnswered))},
      {"colour", Colour(look.colour)},
      {"severity", Severity(state)},
      {"hasData", d.hasData},
      {"stale", !d.displayFresh},
  };
  // The flags are taken from the record in every state, also when "values" is null; only linkLost
  // comes from the state worked out above.
  device["flags"] = {
      {"onBattery", r.OnBattery != 0},   {"batteryLow", r.BatteryLow != 0},
      {"batteryDepleted", r.BatteryDepleted != 0},
      {"fault", r.UpsFault != 0},        {"bypass", OnBypass(r)},
      {"outputOff", r.OutputOff != 0},   {"linkLost", state == DeviceState::LinkLost},
      {"alarm", !UpsAlarm(r).empty()},
  };
  if (values) {
    // A reading outside its physical range is unknown (common/model/device_state.h).
    const PlausibleReadings readings = ReadingsOf(r);
    // An unknown reading is written as null, which a client can tell from a measured 0.
    const auto known = [](const std::optional<unsigned>& v) { return v ? Json(*v) : Json(nullptr); };
    device["values"] = {
        {"inputVoltage", known(readings.inputVoltage)},
        {"outputVoltage", known(readings.outputVoltage)},
        {"inputFrequency", r.InputFrequency},
        {"outputFrequency", r.OutputFrequency},
        {"load", known(readings.load)},
        {"charge", known(readings.charge)},
        {"runtime", r.RuntimeRemaining},
        {"runtimeText", RuntimeText(r.RuntimeRemaining, texts.Words())},
        // The kernel stores 0 for a reading it does not believe.
        {"temperature", readings.temperature && *readings.temperature != 0
                            ? Json(*readings.temperature)
                            : Json(nullptr)},
    };
  } else {
    // The key stays in the object, so a client finds "values" in every device and needs to test
    // only for null.
    device["values"] = nullptr;
  }
  // A stale display file gives no reply time, and with it no age.
  const auto last = d.displayFresh ? ValidTime(r.LastReply) : std::nullopt;
  device["lastReply"] = last ? Json(Rfc3339(*last)) : Json(nullptr);
  if (withAge) {
    // Days become whole seconds: a difference of 0.0001 days is 8.64 s and gives 9. A reply time
    // ahead of now gives 0, not a negative age.
    device["lastReplyAgeSeconds"] =
        last ? Json(static_cast<int64_t>(
                   std::max(0.0, std::round((now - *last) * kSecondsPerDay))))
             : Json(nullptr);
  }
  device["batteryDate"] =
      d.displayFresh && r.BatteryDate != 0 ? Json(IsoDate(r.BatteryDate)) : Json(nullptr);
  return device;
}

// The keys must match those of "values" in DeviceObject. runtimeText has no entry because it is
// already a finished text.
const Json kUnits = {
    {"inputVoltage", kUnitVolts},      {"outputVoltage", kUnitVolts},
    {"inputFrequency", kUnitHertz},    {"outputFrequency", kUnitHertz},
    {"load", kUnitPercent},            {"charge", kUnitPercent},
    {"runtime", kUnitSeconds},         {"temperature", kUnitCelsius},
};

// The status document without what moves with the clock alone (the read
// time and the ages): what the ETag stands for.
Json StatusDocument(const DeviceView& view, const WebTexts& texts, DateTime now, bool withAge) {
  Json groups = Json::array();
  for (const GroupInfo& g : view.groupInfo) {
    Json devices = Json::array();
    for (const UpsDevice& d : view.devices) {
      // Devices go under the group whose port equals their group number and keep the order of the
      // view. A device whose group is not in groupInfo does not appear.
      if (d.group == g.port)
        devices.push_back(DeviceObject(d, texts, now, withAge));
    }
    groups.push_back({
        {"group", g.port},
        {"listReadable", g.listReadable},
        {"displayFile", DisplayStateName(g.display)},
        {"displayModified", g.displayModified ? Json(Rfc3339(*g.displayModified)) : Json(nullptr)},
        {"devices", std::move(devices)},
    });
  }
  Json doc = {{"version", 1}};
  // The read time is left out of the form that is hashed; with it the tag would change at each
  // request.
  if (withAge)
    doc["time"] = Rfc3339(now);
  doc["language"] = texts.language();
  doc["units"] = kUnits;
  doc["groups"] = std::move(groups);
  return doc;
}

// The latest change time among the groups' display files; nullopt when no group has one, and the
// reply then carries no modification time.
std::optional<std::chrono::system_clock::time_point> Newest(const DeviceView& view) {
  std::optional<std::chrono::system_clock::time_point> newest;
  for (const GroupInfo& g : view.groupInfo) {
    if (g.displayModified && (!newest || *g.displayModified > *newest))
      newest = g.displayModified;
  }
  return newest;
}

// 64-bit FNV-1a: each byte is XORed in before the multiplication, which wraps modulo 2^64. The
// cast to uint8_t matters, since a negative char would otherwise spread its sign over the upper
// bits. It serves to notice changes, not to protect against forgery.
uint64_t Fnv1a(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Padded to 16 digits, so every tag has the same length: 255 gives "00000000000000ff".
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Reads exactly the given count of digits, with no sign or blank allowed: from "08:05", at 3 with
// 2 digits gives 5. After a failure value may hold a part of the number, so callers must not use
// it. There is no overflow check; the callers ask for four digits at most.
bool ReadNumber(std::string_view text, size_t at, size_t digits, int& value) {
  if (at + digits > text.size())
    return false;
  value = 0;
  for (size_t i = at; i < at + digits; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// The daily data log of a device: "<address>/<month>/<yyyymmdd>.CSV" under
// the group folder; the month folder has no leading zero.
std::string DayLogPath(const std::string& groupFolder, const std::string& address, int32_t day) {
  const LocalTime t = ToLocalTime(static_cast<DateTime>(day));
  char name[32];
  std::snprintf(name, sizeof name, "/%d/%04d%02d%02d.CSV", t.month, t.year, t.month, t.day);
  return files::Resolve(groupFolder, address + name);
}

// Looks for the "enable" key in the [Record] section of the device's settings file. The first such
// key decides; a file that cannot be read, or one without the key, counts as logging off.
bool LoggingOn(const std::string& groupFolder, const std::string& address) {
  const auto lines = files::ReadLines(files::Resolve(groupFolder, address + "/" + kDeviceSettingsFileName));
  if (!lines)
    return false;
  bool inRecord = false;
  for (const std::string& raw : *lines) {
    std::string line = raw;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    if (!line.empty() && line.front() == '[') {
      // Each heading sets the flag anew, so a key of the same name in another section is passed
      // over.
      inRecord = line == "[Record]" || line == "[record]" || line == "[RECORD]";
      continue;
    }
    const size_t equals = line.find('=');
    if (!inRecord || equals == std::string::npos)
      continue;
    std::string key = line.substr(0, equals);
    for (char& c : key)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "enable") {
      // The kernel reads the low byte of the number.
      char* end = nullptr;
      const long value = std::strtol(line.c_str() + equals + 1, &end, 10);
      // Only the low byte counts: 257 is on, 256 is off. A text that is no number reads as 0,
      // which is off.
      return (value & 0xff) == 1;
    }
  }
  return false;
}

// The day log's columns after the time, in the order of the file.
constexpr const char* kHistoryColumns[] = {"inputVoltage", "outputVoltage", "inputFrequency",
                                           "load",         "charge",        "temperature"};
// Runs parallel to kHistoryColumns: HistoryReply uses one index for both, so a new column needs
// its unit at the same place.
constexpr const char* kHistoryUnits[] = {kUnitVolts,   kUnitVolts,   kUnitHertz,
                                         kUnitPercent, kUnitPercent, kUnitCelsius};

}  // namespace

// The text file wins, then the page's built-in English, then the display program's English for
// every other key.
std::string WebTexts::Get(std::string_view key) const {
  if (file_.Has(key))
    return file_.Get(key);
  for (const TextDefault& t : kWebTexts) {
    if (key == t.key)
      return t.english;
  }
  return DisplayEnglishText(key);
}

std::string WebTexts::Json() const {
  // The type is spelled out because inside this class the name Json means this method, not the
  // alias above.
  nlohmann::ordered_json texts = nlohmann::ordered_json::object();
  for (const char* key : kDisplayKeysShown)
    texts[key] = Get(key);
  for (const TextDefault& t : kWebTexts)
    texts[t.key] = Get(t.key);
  // Every key passes through Get, so the page receives a text for each one even when the language
  // file lacks it.
  return Dump({{"language", language_}, {"texts", std::move(texts)}});
}

// Accepts "yyyy-mm-dd" and nothing longer or shorter. The length is tested first, which keeps the
// look at positions 4 and 7 inside the text.
std::optional<int32_t> ParseDay(std::string_view text) {
  int year = 0, month = 0, day = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !ReadNumber(text, 0, 4, year) ||
      !ReadNumber(text, 5, 2, month) || !ReadNumber(text, 8, 2, day)) {
    return std::nullopt;
  }
  if (year < 1900 || month < 1 || month > 12 || day < 1)
    return std::nullopt;
  const int32_t number = DayNumber(year, month, day);
  // Only the lower bound of the day was tested above. Converting the number back must give the
  // same date, which refuses a day beyond the end of its month, leap years included.
  const LocalTime back = ToLocalTime(static_cast<DateTime>(number));
  if (back.year != year || back.month != month || back.day != day)
    return std::nullopt;  // 2026-02-30
  return number;
}

// Takes a date alone (local midnight), a date with a time (local time) or a full time with a zone,
// and gives seconds since the epoch. Text shorter than ten characters fails in ParseDay, so the
// fixed positions read below exist.
std::optional<int64_t> ParseSince(std::string_view text) {
  const auto day = ParseDay(text.substr(0, 10));
  if (!day)
    return std::nullopt;
  const LocalTime date = ToLocalTime(static_cast<DateTime>(*day));
  if (text.size() == 10)
    return LocalToEpoch(LocalTime{date.year, date.month, date.day, 0, 0, 0, 0});
  int hour = 0, minute = 0, second = 0;
  // The length test must come first, as the tests after it read up to position 18. Second 60 is
  // let through for a leap second.
  if (text.size() < 19 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      !ReadNumber(text, 11, 2, hour) || text[13] != ':' || !ReadNumber(text, 14, 2, minute) ||
      text[16] != ':' || !ReadNumber(text, 17, 2, second) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  std::string_view zone = text.substr(19);
  if (!zone.empty() && zone.front() == '.') {  // fractions of a second do not count
    // Steps over the dot and the digits after it: ".25Z" leaves "Z", while ".25" leaves nothing
    // and the time then counts as local.
    size_t end = 1;
    while (end < zone.size() && zone[end] >= '0' && zone[end] <= '9')
      ++end;
    zone = zone.substr(end);
  }
  if (zone.empty())
    return LocalToEpoch(LocalTime{date.year, date.month, date.day, hour, minute, second, 0});
  // The parser gets the whole text, not the remainder, since it needs the date and time together
  // with the zone.
  return ParseRfc3339(text);
}

// Gives the same object as the status document holds for this device. With withAge false, two
// texts can be compared to see whether the device itself changed.
std::string DeviceJson(const UpsDevice& device, const WebTexts& texts, DateTime now,
                       bool withAge) {
  return JsonText(DeviceObject(device, texts, now, withAge));
}

ApiReply StatusReply(const DeviceView& view, const WebTexts& texts, DateTime now) {
  ApiReply reply;
  // Weak: two bodies with the same tag differ only in the read time and the ages.
  reply.etag = "W/" + BodyTag(Dump(StatusDocument(view, texts, now, false)));
  // The document is built a second time with the read time and the ages; this is the body that is
  // sent.
  reply.body = Dump(StatusDocument(view, texts, now, true));
  reply.lastModified = Newest(view);
  return reply;
}

// Answers 200 only when the data root is readable and every group's display file is fresh, else
// 503. An unreadable device list is reported but does not change the verdict, and with no groups
// the data root alone decides.
ApiReply HealthReply(const DeviceView& view, bool dataRootReadable, DateTime now) {
  // File times are system clock points and now is a DateTime, so the ages need a clock reading of
  // their own.
  const auto nowPoint = std::chrono::system_clock::now();
  bool healthy = dataRootReadable;
  Json groups = Json::array();
  for (const GroupInfo& g : view.groupInfo) {
    healthy = healthy && g.display == DisplayFile::State::Fresh;
    Json age = nullptr;
    if (g.displayModified) {
      // A file time ahead of the clock gives 0 and not a negative age.
      age = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::seconds>(nowPoint - *g.displayModified)
                 .count());
    }
    groups.push_back({{"group", g.port},
                      {"listReadable", g.listReadable},
                      {"displayFile", DisplayStateName(g.display)},
                      {"displayModified",
                       g.displayModified ? Json(Rfc3339(*g.displayModified)) : Json(nullptr)},
                      {"displayAgeSeconds", age}});
  }
  // The trap receiver's counts; null where none runs (traps are not needed
  // for health).
  Json traps = nullptr;
  if (view.traps) {
    Json trapGroups = Json::array();
    for (const TrapGroupCounts& t : view.traps->groups)
      trapGroups.push_back({{"group", t.group},
                            {"received", t.received},
                            {"dropped", t.dropped},
                            {"polls", t.polls}});
    traps = {{"groups", std::move(trapGroups)}, {"unlisted", view.traps->unlisted}};
  }
  ApiReply reply;
  reply.status = healthy ? 200 : 503;
  reply.body = Dump({{"version", 1},
                     {"time", Rfc3339(now)},
                     {"healthy", healthy},
                     {"bridge", "up"},
                     {"dataRootReadable", dataRootReadable},
                     {"groups", std::move(groups)},
                     {"traps", std::move(traps)}});
  return reply;
}

// Finds the device, reads its log of the day and turns the rows into one array per column. A day
// without a log is still a 200 reply, with empty columns and the reason in "log"; only an unknown
// device or one without an IPv4 address gives 404.
ApiReply HistoryReply(const DeviceView& view, const std::string& dataRoot,
                      const std::string& separator, std::string_view group,
                      std::string_view address, int32_t day) {
  const UpsDevice* device = nullptr;
  for (const UpsDevice& d : view.devices) {
    // The group is compared as text, so only its plain decimal form matches: "01" does not find
    // group 1.
    if (std::to_string(d.group) == group && d.address == address) {
      device = &d;
      break;
    }
  }
  if (device == nullptr)
    return ErrorReply(404, "no such device in the lists");
  // Only an address names a device folder; any other line of a list never does.
  if (!IsDottedIPv4(device->address))
    return ErrorReply(404, "the device's list line is no address: it has no data log");
  const std::string groupFolder = GroupFolder(dataRoot, device->group);
  const std::string path = DayLogPath(groupFolder, device->address, day);
  const auto text = files::ReadFile(path);
  // Read in either case, because the reply reports the setting even when a log was found.
  const bool loggingOn = LoggingOn(groupFolder, device->address);

  Json columns = Json::object();
  Json time = Json::array();
  std::vector<Json> series(std::size(kHistoryColumns), Json::array());
  size_t rows = 0;
  const LocalTime date = ToLocalTime(static_cast<DateTime>(day));
  if (text) {
    // Only the first character of the separator counts, and an empty one means a comma.
    const char sep = separator.empty() ? ',' : separator[0];
    for (const std::string& line : files::SplitLines(*text)) {
      int hour = 0, minute = 0, second = 0;
      // Nine characters are the time and the separator at position 8; the length test keeps the
      // fixed positions inside the line.
      if (line.size() < 9 || line[2] != ':' || line[5] != ':' || line[8] != sep ||
          !ReadNumber(line, 0, 2, hour) || !ReadNumber(line, 3, 2, minute) ||
          !ReadNumber(line, 6, 2, second) || hour > 23 || minute > 59 || second > 59) {
        continue;  // the header, or a line cut short by a write in progress
      }
      std::vector<int64_t> numbers;
      size_t at = 9;
      bool ok = true;
      while (ok && numbers.size() < std::size(kHistoryColumns)) {
        // In "12:30:00,230,229,50,35,100,24" the first field runs from 9 to 12 and the next starts
        // at 13. The last field has no separator behind it, so its end is the line's length and at
        // becomes one more than that.
        const size_t end = std::min(line.find(sep, at), line.size());
        // An empty field fails, as does one of more than nine digits. If the columns run out
        // early, at lies past end, the unsigned difference wraps to a huge number and the line
        // fails here too.
        if (end == at || end - at > 9)
          ok = false;
        int64_t value = 0;
        for (size_t i = at; ok && i < end; ++i) {
          if (line[i] < '0' || line[i] > '9')
            ok = false;
          else
            value = value * 10 + (line[i] - '0');
        }
        numbers.push_back(value);
        at = end + 1;
      }
      // at passes the line's length only when the sixth field ended the line, so a further column
      // or a trailing separator drops the whole row.
      if (!ok || numbers.size() != std::size(kHistoryColumns) || at <= line.size())
        continue;
      // The time becomes a fraction of the day: 06:00:00 is 21600 / 86400 = 0.25.
      const DateTime when = static_cast<DateTime>(day) + (hour * 3600 + minute * 60 + second) /
                                                            kSecondsPerDay;
      time.push_back(Rfc3339(when));
      // Rows are added only after the full check, so the time array and all series keep the same
      // length and one index means one row.
      for (size_t i = 0; i < numbers.size(); ++i)
        series[i].push_back(numbers[i]);
      ++rows;
    }
  }
  columns["time"] = std::move(time);
  Json units = Json::object();
  for (size_t i = 0; i < std::size(kHistoryColumns); ++i) {
    columns[kHistoryColumns[i]] = std::move(series[i]);
    units[kHistoryColumns[i]] = kHistoryUnits[i];
  }
  char dayText[16];
  std::snprintf(dayText, sizeof dayText, "%04d-%02d-%02d", date.year, date.month, date.day);
  // "read" says only that the file was there, even if logging has since been switched off. Without
  // a file the setting tells a day not logged from a device that does not log.
  const char* state = text ? "read" : (loggingOn ? "noFile" : "loggingOff");
  ApiReply reply;
  reply.body = Dump({{"version", 1},
                     {"group", device->group},
                     {"number", device->number + 1},
                     {"address", device->address},
                     {"name", device->displayName.empty() ? device->address : device->displayName},
                     {"day", dayText},
                     {"log", state},
                     {"loggingOn", loggingOn},
                     {"rows", rows},
                     {"units", std::move(units)},
                     {"columns", std::move(columns)}});
  // A strong tag, without "W/": the body holds no read time, so equal content gives equal bytes.
  reply.etag = BodyTag(reply.body);
  struct stat info{};
  // The modification time is that of the log file, and is left unset when no log was read.
  if (text && ::stat(path.c_str(), &info) == 0)
    reply.lastModified = std::chrono::system_clock::from_time_t(info.st_mtime);
  return reply;
}

ApiReply TextsReply(const WebTexts& texts) {
  ApiReply reply;
  reply.body = texts.Json();
  reply.etag = BodyTag(reply.body);
  return reply;
}

// Error replies carry neither a tag nor a modification time.
ApiReply ErrorReply(int status, std::string_view message) {
  ApiReply reply;
  reply.status = status;
  reply.body = Dump({{"error", std::string(message)}});
  return reply;
}

// The quotes belong to the tag, as HTTP requires them in an ETag; StatusReply puts "W/" in front
// of the result.
std::string BodyTag(std::string_view body) {
  // Appended in steps: g++ 12 at -O3 takes "x" + string for an overlapping copy.
  std::string tag = "\"";
  tag += Hex(Fnv1a(body));
  tag += '"';
  return tag;
}

}  // namespace korval::bridge
