// korvalctl status: the device table of "DisData.Dat", which each kernel
// rewrites every second, joined with the names and addresses of the lists.
// A display file that its kernel stopped rewriting gives no data: its devices
// show "no data", never the last values of a kernel that is gone.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>
#include <stdexcept>


#include "common/base/json.h"
#include "common/base/rfc3339.h"
#include "common/formats/device_lists.h"
#include "common/model/device_freshness.h"
#include "common/model/device_state.h"
#include "common/model/vocabulary.h"
#include "common/formats/event_journal.h"
#include "common/formats/display_file.h"
#include "common/platform/files.h"
#include "common/formats/mail_handover.h"
#include "common/formats/trap_state.h"
#include "common/model/operator_text.h"
#include "korvalctl/context.h"
#include "korvalctl/groups.h"

namespace korval::ctl {
namespace {

// StatusCommand prints this text verbatim, so the line breaks and blanks inside the raw string
// reach the operator as they stand. The 80 columns it promises are kTerminalColumns, and its
// account of the columns must be kept in step with kColumns and kWideColumns.
constexpr const char* kStatusHelp = R"(usage: korvalctl status [GROUP] [--wide] [--json] [--watch]

Shows the device table of each group of "GroupList.txt", or of GROUP alone, as
the group's kernel last wrote it into "DisData.Dat" (every second), with the
names and addresses of "IPList.txt" and "UPSNameList.txt". A display file that
has not been rewritten for 5 seconds belongs to a kernel that is not running:
its devices show "no data". Where the service runs, a last line (a "mail"
object in JSON, null without a service) gives the mail state it keeps: on or
off, the events that wait for a mail, the last mail with its result and the
server's reply, the next try after a failure. A stored mail or monitor
password that does not open for what is configured now adds a line ("mail
password: the stored password was set for another server; store it again").
Where the trap receiver runs, a line (a "traps" object in JSON, null without
one) gives its counts per group from "TrapState.json": traps received,
dropped, out-of-turn polls asked, and datagrams from unlisted senders.

The table fits 80 columns (long names are cut): name, address, kind (agent,
SNMP vantrox, SNMP S Agent, not identified), state, input and output voltage
(V), load and charge (%), run time left (h:mm; seconds under a minute) and the
age of the last reply. The state is the worst of: no data, no reply (none
yet), stale (--watch), link lost, fault, output off, battery low, on battery,
bypass, on utility. The words are those of the display program, the tray
manager and the web page (common/model/vocabulary.h).

  --wide     every field: also the line index, the link, each flag, the
             frequencies (Hz), the battery temperature (C) and the local date
             and time of the last reply
  --json     one JSON document instead of the table
  --watch    draws it again every second until Ctrl-C; a device whose record
             has not changed for longer than its group's MaxAge (the number
             of devices of the group and 10 s, at least 15 s) then shows
             "stale", as the bridge, the tray manager and the display program
             call it
)";

// The width that the default table keeps to.
constexpr size_t kTerminalColumns = 80;
// "255.255.255.255"
constexpr size_t kLongestAddress = 15;

// ReadGroupStatus fills the first four fields by position with {i, name, address, record}, so
// their order must stay as it is; stale is left at its default there and set afterwards.
struct DeviceStatus {
  // Counted from 0: the position in the address list, the name list and the records of the display
  // file alike.
  size_t index = 0;
  std::string name;
  std::string address;
  DeviceRecord record;
  // Only while watching: its record has not changed for longer than MaxAge.
  bool stale = false;
};

// The defaults describe a group without a folder. ReadGroupStatus then returns early, the table
// prints the heading alone, and the JSON gets "folder": false with an empty device array.
struct GroupStatus {
  uint16_t port = 0;
  bool hasFolder = false;
  DisplayFile::State display = DisplayFile::State::Missing;
  // GroupHeading works out from this how long a stale file has stood still; without a time it
  // leaves that note out.
  std::optional<std::chrono::system_clock::time_point> modified;
  std::vector<DeviceStatus> devices;
};

// The kind's machine name in JSON, which scripts compare with; people read
// the vocabulary's words (KindWord).
const char* KindName(uint8_t kind) {
  switch (kind) {
    case kKindUnidentified:
      return "unidentified";
    case kKindAgent:
      return "agent";
    case kKindVantrox:
      return "SNMP vantrox";
    case kKindSAgent:
      return "SNMP S Agent";
    default:
      return "unknown";
  }
}

// The zero test comes first: a device that has never replied had no link to lose, whatever its
// LinkLost byte says.
const char* LinkText(const DeviceRecord& r) {
  if (r.LastReply == 0.0)
    return "none";
  return r.LinkLost ? "lost" : "up";
}

// Fresh leaves the switch and is answered by the last return. As there is no default label, a
// compiler that checks enum switches can point out an enumerator added later.
const char* DisplayStateText(DisplayFile::State state) {
  switch (state) {
    case DisplayFile::State::Missing:
      return "missing";
    case DisplayFile::State::Stale:
      return "stale";
    case DisplayFile::State::Fresh:
      break;
  }
  return "fresh";
}

// The one state an operator looks at first: the worst condition of the
// device, by the rule every program of the suite names it with; while
// watching, stale data of a device that has answered.
DeviceState ShownState(const GroupStatus& group, const DeviceStatus& d) {
  const bool hasData = group.display == DisplayFile::State::Fresh;
  if (hasData && d.stale && d.record.LastReply != 0.0)
    return DeviceState::Stale;
  return StateOf(d.record, hasData);
}

// Its words, as the display program, the tray manager and the web page say them.
std::string StateText(const GroupStatus& group, const DeviceStatus& d) {
  return StateWord(ShownState(group, d), d.record.LastReply == 0.0);
}

// watch: the group's records as the rounds of --watch saw them change; nullptr
// for a single look, which cannot tell how long a record stayed the same.
GroupStatus ReadGroupStatus(const Context& ctx, uint16_t port,
                            std::chrono::system_clock::time_point now, GroupWatch* watch) {
  GroupStatus group;
  group.port = port;
  const std::string folder = ctx.GroupFolder(port);
  group.hasFolder = files::IsDirectory(folder);
  // A listed group whose folder does not exist is a normal result, not an error; the other groups
  // are still shown.
  if (!group.hasFolder)
    return group;
  // Unreadable lists throw, and StatusCommand does not catch it. All groups are read before a
  // frame is drawn, so that round prints nothing, not even for groups read earlier.
  const auto lists = ReadListedDevices(folder);
  if (!lists)
    throw std::runtime_error("cannot read the device lists of group " + std::to_string(port));
  // A short file gives its whole records; the rest read as an unfilled table.
  const DisplayFile display = ReadDisplayFile(folder, now);
  group.display = display.state;
  group.modified = display.modified;
  // The addresses decide how many devices there are, capped at kMaxDevices. The loop reads names
  // and records with the same index, so ReadListedDevices must give at least as many names as
  // addresses.
  const size_t count = std::min(lists->addresses.size(), kMaxDevices);
  for (size_t i = 0; i < count; ++i)
    group.devices.push_back({i, lists->names[i], lists->addresses[i], display.records[i]});
  // Without a clock no time can be measured, so the devices keep stale = false even while
  // watching.
  if (watch != nullptr && ctx.env.clock != nullptr) {
    const SteadyTime steadyNow = ctx.env.clock->Monotonic();
    // Observe comes before the loop so that a record which changed in this round is judged by its
    // new content. By the rule in the help text, a group of 3 devices is allowed 15 s (3 + 10 is
    // below the minimum) and one of 20 devices 30 s.
    watch->Observe(display, count, steadyNow, now);
    for (DeviceStatus& d : group.devices)
      d.stale =
          WatchedStateOf(*watch, d.index, steadyNow, DefaultMaxAge(count)) == DeviceState::Stale;
  }
  return group;
}

// Any byte other than 0 counts as set, the same test that RenderJson makes with != 0.
std::string Flag(uint8_t value) {
  return value ? "yes" : "-";
}

// Seconds, minutes, hours or days since the last reply; "-" without one.
std::string Age(const Context& ctx, const DeviceRecord& r) {
  if (r.LastReply == 0.0 || ctx.env.clock == nullptr)
    return "-";
  // Both times count in days, so the factor 86400 turns the difference into seconds: half a day is
  // 43200, shown as "12h".
  const double seconds = (ctx.env.clock->Now() - r.LastReply) * 86400.0;
  // NaN passes every comparison as false, hence the separate isfinite test. The upper limit also
  // keeps the number within a 32-bit long, as lround has no defined result for a value that does
  // not fit. A reply up to one second in the future is accepted and shown as "0s".
  if (!std::isfinite(seconds) || seconds < -1.0 || seconds > 1e9)
    return "?";
  // Rounding happens once, here; the divisions below cut off. So 59.6 s becomes 60 and reads "1m",
  // while 119 s also reads "1m" and 7199 s reads "1h".
  const long s = std::lround(std::max(0.0, seconds));
  if (s < 60)
    return std::to_string(s) + "s";
  if (s < 3600)
    return std::to_string(s / 60) + "m";
  if (s < 86400)
    return std::to_string(s / 3600) + "h";
  return std::to_string(s / 86400) + "d";
}

// A value of the record, or "-" while there is none to show.
std::string Value(bool has, const std::string& text) {
  // A dash means that the device has given nothing yet, while the "?" of Reading means that it
  // gave a value which cannot be right.
  return has ? text : "-";
}

// A reading outside its physical range is unknown, shown as "?".
std::string Reading(const std::optional<unsigned>& value, const char* unit = "") {
  // The unit is joined only to a number, so an unknown load reads "?" and not "?%".
  return value ? std::to_string(*value) + unit : "?";
}

// An implausible reading becomes null, which a reader of the JSON cannot confuse with a measured
// 0. Both branches are wrapped because the conditional operator needs one common type.
nlohmann::ordered_json ReadingJson(const std::optional<unsigned>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Cells hides its measured values behind this test: a fresh file can still hold a record whose
// device has never replied, and its zeros are not readings.
bool HasValues(const GroupStatus& group, const DeviceRecord& r) {
  return group.display == DisplayFile::State::Fresh && r.LastReply != 0.0;
}

// Columns of a table: title, and whether the values are aligned right.
struct Column {
  const char* title;
  bool right;
};

// Titles and cells are matched by position alone, so a column added or moved here needs the same
// change in Cells. RenderRows sizes its widths from this list, and a row must not have more cells
// than it has columns.
constexpr Column kColumns[] = {
    {"Name", false}, {"Address", false}, {"Kind", false}, {"State", false}, {"Vin", true},
    {"Vout", true},  {"Load", true},     {"Chg", true},   {"Run", true},    {"Age", true},
};
// True for kColumns only; in the wide table column 0 is "#". That does no harm because RenderRows
// uses this index only under a width limit, and the wide table is drawn without one.
constexpr size_t kNameColumn = 0;

// The order must match WideCells, cell by cell, as kColumns must match Cells.
constexpr Column kWideColumns[] = {
    {"#", true},      {"Name", false},   {"Address", false}, {"Kind", false},
    {"State", false}, {"Link", false},   {"OnBat", false},   {"BatLow", false},
    {"Fault", false}, {"Bypass", false}, {"OutOff", false},  {"InV", true},
    {"OutV", true},   {"InHz", true},    {"OutHz", true},    {"Load%", true},
    {"Chg%", true},   {"Run", true},     {"TempC", true},    {"Last reply", false},
    {"Age", true},
};

std::vector<std::string> Cells(const Context& ctx, const GroupStatus& group,
                               const DeviceStatus& d) {
  const DeviceRecord& r = d.record;
  const bool has = HasValues(group, r);
  const PlausibleReadings readings = ReadingsOf(r);
  // A list line that is no dotted address may be of any length: cut to the
  // longest address, so that the table keeps to its width.
  return {Printable(d.name),
          CutToWidth(Printable(d.address), kLongestAddress),
          group.display == DisplayFile::State::Fresh ? KindWord(r.DeviceKind) : "-",
          StateText(group, d),
          Value(has, Reading(readings.inputVoltage)),
          Value(has, Reading(readings.outputVoltage)),
          Value(has, Reading(readings.load, kUnitPercent)),
          Value(has, Reading(readings.charge, kUnitPercent)),
          Value(has, RuntimeText(r.RuntimeRemaining)),
          has ? Age(ctx, r) : "-"};
}

std::vector<std::string> WideCells(const Context& ctx, const GroupStatus& group,
                                   const DeviceStatus& d) {
  const DeviceRecord& r = d.record;
  const auto last = r.LastReply == 0.0 ? std::optional<std::string>("-") : IsoDateTime(r.LastReply);
  const PlausibleReadings readings = ReadingsOf(r);
  return {std::to_string(d.index),
          Printable(d.name),
          Printable(d.address),
          KindWord(r.DeviceKind),
          StateText(group, d),
          LinkText(r),
          Flag(r.OnBattery),
          Flag(r.BatteryLow),
          Flag(r.UpsFault),
          Flag(r.BypassActive),
          Flag(r.OutputOff),
          Reading(readings.inputVoltage),
          Reading(readings.outputVoltage),
          std::to_string(r.InputFrequency),
          std::to_string(r.OutputFrequency),
          Reading(readings.load),
          Reading(readings.charge),
          RuntimeText(r.RuntimeRemaining),
          Reading(readings.temperature),
          last.value_or("invalid"),
          Age(ctx, r)};
}

// Lines of a table, widths from the cells. With a limit, the gap between the
// columns narrows to one blank, and then the name column is cut so that the
// lines fit, down to a few columns.
std::string RenderRows(std::span<const Column> columns, std::vector<std::vector<std::string>> rows,
                       std::optional<size_t> limit) {
  // The titles are the first row, so a column is at least as wide as its title. Widths are counted
  // in display columns and not in bytes, which keeps names with non-ASCII letters aligned.
  std::vector<size_t> widths(columns.size(), 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c)
      widths[c] = std::max(widths[c], DisplayWidth(row[c]));
  }
  size_t gap = 2;
  if (limit) {
    // Captures by reference, so each call counts with the current gap and widths. Ten columns that
    // add up to 70 need 88 with gaps of 2, but 79 with gaps of 1, and then no name is cut.
    const auto total = [&] {
      size_t sum = gap * (widths.size() - 1);
      for (size_t w : widths)
        sum += w;
      return sum;
    };
    constexpr size_t kShortestName = 4;
    if (total() > *limit)
      gap = 1;
    // If the columns add up to 75, gaps of 1 still give 84, so a name column of 20 shrinks to 16.
    // The inner min keeps the unsigned subtraction from wrapping when the excess is larger than
    // the column. The floor of 4 is the width of the title "Name"; once it is reached, lines may
    // stay longer than the limit.
    if (total() > *limit && widths[kNameColumn] > kShortestName) {
      const size_t excess = total() - *limit;
      widths[kNameColumn] =
          std::max(kShortestName, widths[kNameColumn] - std::min(excess, widths[kNameColumn]));
    }
    for (auto& row : rows)
      row[kNameColumn] = CutToWidth(row[kNameColumn], widths[kNameColumn]);
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      // The subtraction is unsigned, so no cell may be wider than its column. The first loop
      // ensures that, and after a cut CutToWidth must return no more than the width it was given.
      const std::string pad(widths[c] - DisplayWidth(row[c]), ' ');
      if (c > 0)
        line += std::string(gap, ' ');
      line += columns[c].right ? pad + row[c] : row[c] + pad;
    }
    while (!line.empty() && line.back() == ' ')
      line.pop_back();
    text += line + "\n";
  }
  return text;
}

std::string GroupHeading(const GroupStatus& group, std::chrono::system_clock::time_point now) {
  std::string text = "group " + std::to_string(group.port);
  if (!group.hasFolder)
    return text + ": no group folder yet\n";
  text += ", " + std::to_string(group.devices.size()) + " device" +
          (group.devices.size() == 1 ? "" : "s");
  if (group.display == DisplayFile::State::Missing) {
    text += " (no \"DisData.Dat\": is its kernel running?)";
  } else if (group.display == DisplayFile::State::Stale && group.modified) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now - *group.modified).count();
    text += " (\"DisData.Dat\" " + std::to_string(seconds) +
            " s old: is its kernel running?)";
  }
  return text + "\n";
}

std::string RenderTable(const Context& ctx, const std::vector<GroupStatus>& groups, bool wide,
                        std::chrono::system_clock::time_point now) {
  std::string text;
  for (const GroupStatus& group : groups) {
    if (!text.empty())
      text += "\n";
    text += wide ? GroupHeading(group, now) : FitToColumns(GroupHeading(group, now), kTerminalColumns);
    if (!group.hasFolder)
      continue;
    const std::span<const Column> columns =
        wide ? std::span<const Column>(kWideColumns) : std::span<const Column>(kColumns);
    std::vector<std::vector<std::string>> rows;
    rows.emplace_back();
    for (const Column& c : columns)
      rows.back().push_back(c.title);
    for (const DeviceStatus& d : group.devices)
      rows.push_back(wide ? WideCells(ctx, group, d) : Cells(ctx, group, d));
    text += RenderRows(columns, std::move(rows),
                       wide ? std::nullopt : std::optional<size_t>(kTerminalColumns));
  }
  return text;
}

// The mail state that the service keeps in "MailState.json"; nullopt when
// the service has not written one (not running, or before its third tick).
std::optional<MailState> ReadMailState(const Context& ctx) {
  // Text that ParseState turns down counts the same as a file that cannot be read: the table drops
  // its mail line and the JSON gets null.
  const auto text = files::ReadFile(files::Resolve(ctx.dataRoot, kMailStateFile));
  return text ? ParseState(*text) : std::nullopt;
}

std::string MailLine(const std::optional<MailState>& state) {
  if (!state)
    return {};  // no service has kept one here
  // With 3 queued, 2 in overflow and nothing sent so far, the line reads "mail: on, 3 queued (2
  // over the queue's limit), no mail yet".
  std::string line = std::string("mail: ") + (state->mailOn ? "on" : "off") + ", " +
                     std::to_string(state->queued) + " queued";
  if (state->overflow > 0)
    line += " (" + std::to_string(state->overflow) + " over the queue's limit)";
  if (state->lastMailTime.empty()) {
    line += ", no mail yet";
  } else {
    // The result and the server's reply belong to the last mail, so they appear only when there is
    // one. The reply is text from outside and goes through Printable before it reaches a terminal.
    line += ", last mail " + state->lastMailTime + " " + state->lastResult;
    if (!state->lastReply.empty())
      line += ": " + Printable(state->lastReply);
  }
  if (!state->nextTry.empty())
    line += ", next try " + state->nextTry;
  if (state->notifyOn)
    line += "; notify command on";
  return line + "\n";
}

// The trap receiver's counts, as it writes them every 10 s; empty without it.
std::string TrapLine(const std::optional<TrapState>& traps) {
  if (!traps)
    return {};
  std::string line = "traps:";
  for (const TrapGroupCounts& g : traps->groups) {
    line += " " + std::to_string(g.group) + " " + std::to_string(g.received) + " received, " +
            std::to_string(g.dropped) + " dropped, " + std::to_string(g.polls) + " polls;";
  }
  return line + " " + std::to_string(traps->unlisted) + " from unlisted senders\n";
}

nlohmann::ordered_json TrapJson(const std::optional<TrapState>& traps) {
  using Json = nlohmann::ordered_json;
  if (!traps)
    return nullptr;
  Json groups = Json::array();
  for (const TrapGroupCounts& g : traps->groups) {
    groups.push_back(
        {{"group", g.group}, {"received", g.received}, {"dropped", g.dropped}, {"polls", g.polls}});
  }
  return {{"groups", std::move(groups)}, {"unlisted", traps->unlisted}};
}

std::string RenderJson(const std::vector<GroupStatus>& groups,
                       const std::optional<MailState>& mail,
                       const std::optional<TrapState>& traps) {
  using Json = nlohmann::ordered_json;
  Json list = Json::array();
  for (const GroupStatus& group : groups) {
    Json devices = Json::array();
    for (const DeviceStatus& d : group.devices) {
      const DeviceRecord& r = d.record;
      // A plausible date only; then with its UTC offset (RFC 3339).
      const bool dated = r.LastReply != 0.0 && IsoDateTime(r.LastReply).has_value();
      const PlausibleReadings readings = ReadingsOf(r);
      const DeviceState state = ShownState(group, d);
      devices.push_back({
          {"index", d.index},
          {"name", d.name},
          {"address", d.address},
          {"kind", KindName(r.DeviceKind)},
          {"kindCode", r.DeviceKind},
          {"kindText", KindWord(r.DeviceKind)},
          {"state", LookOf(state).name},
          {"stateText", StateWord(state, r.LastReply == 0.0)},
          {"link", LinkText(r)},
          {"onBattery", r.OnBattery != 0},
          {"batteryLow", r.BatteryLow != 0},
          {"fault", r.UpsFault != 0},
          {"bypass", r.BypassActive != 0},
          {"outputOff", r.OutputOff != 0},
          {"inputVoltage", ReadingJson(readings.inputVoltage)},
          {"outputVoltage", ReadingJson(readings.outputVoltage)},
          {"inputFrequency", r.InputFrequency},
          {"outputFrequency", r.OutputFrequency},
          {"load", ReadingJson(readings.load)},
          {"charge", ReadingJson(readings.charge)},
          {"runTime", r.RuntimeRemaining},
          {"runTimeText", RuntimeText(r.RuntimeRemaining)},
          {"temperature", ReadingJson(readings.temperature)},
          {"lastReply", dated ? Json(Rfc3339(r.LastReply)) : Json(nullptr)},
          // The stored value (days since 1899-12-30) for spreadsheets; NaN
          // and infinities have no JSON form and are written as null.
          {"lastReplyDayNumber", r.LastReply},
          // Its older name, which scripts written before may read.
          {"lastReplyValue", r.LastReply},
      });
    }
    list.push_back({
        {"group", group.port},
        {"folder", group.hasFolder},
        {"displayFile", group.display != DisplayFile::State::Missing},
        {"displayFileState", DisplayStateText(group.display)},
        {"devices", std::move(devices)},
    });
  }
  Json mailJson = nullptr;
  if (mail) {
    mailJson = {{"on", mail->mailOn},
                {"queued", mail->queued},
                {"overflow", mail->overflow},
                {"lastMail", mail->lastMailTime.empty() ? Json(nullptr) : Json(mail->lastMailTime)},
                {"lastResult", mail->lastResult.empty() ? Json(nullptr) : Json(mail->lastResult)},
                {"lastReply", mail->lastReply},
                {"nextTry", mail->nextTry.empty() ? Json(nullptr) : Json(mail->nextTry)},
                {"notify", mail->notifyOn}};
  }
  const Json doc = {{"groups", std::move(list)}, {"mail", std::move(mailJson)},
                    {"traps", TrapJson(traps)}};
  // Names come from files that outside programs write: bytes that are not
  // UTF-8 become U+FFFD instead of breaking the document.
  return DumpJson(doc);
}

}  // namespace

int StatusCommand(const Context& ctx, Args& args) {
  if (args.WantsHelp()) {
    ctx.out() << kStatusHelp;
    return kExitOk;
  }
  bool asJson = false;
  bool watch = false;
  bool wide = false;
  std::optional<uint16_t> onlyGroup;
  while (!args.empty()) {
    const std::string word = args.take();
    if (word == "--json") {
      asJson = true;
    } else if (word == "--watch") {
      watch = true;
    } else if (word == "--wide") {
      wide = true;
    } else if (word.starts_with("-") || onlyGroup) {
      return Usage(ctx, "unknown argument " + Quoted(word) + " of status");
    } else {
      onlyGroup = ParseGroupWord(ctx, word);
      if (!onlyGroup)
        return kExitUsage;
    }
  }
  if (onlyGroup && !GroupFolderExists(ctx, *onlyGroup))
    return kExitFailed;

  std::map<uint16_t, GroupWatch> watches;
  while (true) {
    // Read afresh each round: the list may change while --watch runs.
    const auto ports = GroupsToWorkOn(ctx, onlyGroup);
    if (!ports)
      return kExitFailed;
    const auto now = ctx.env.fileTimeNow ? ctx.env.fileTimeNow() : std::chrono::system_clock::now();
    std::vector<GroupStatus> groups;
    for (uint16_t port : *ports)
      groups.push_back(ReadGroupStatus(ctx, port, now, watch ? &watches[port] : nullptr));
    const std::optional<MailState> mail = ReadMailState(ctx);
    const std::optional<TrapState> traps = ReadTrapState(ctx.dataRoot);
    std::string frame =
        asJson ? RenderJson(groups, mail, traps) : RenderTable(ctx, groups, wide, now);
    if (!asJson && groups.empty())
      frame = "no groups in \"GroupList.txt\" of " + ctx.dataRoot + "\n";
    if (!asJson)
      frame += FitToColumns(MailLine(mail), kTerminalColumns) +
               FitToColumns(StoredPasswordProblems(ctx), kTerminalColumns) +
               FitToColumns(TrapLine(traps), kTerminalColumns);
    if (watch && ctx.env.outIsTerminal)
      frame = "\x1b[H\x1b[2J" + frame;
    ctx.out() << frame;
    ctx.out().flush();
    if (!watch || !ctx.env.waitOneSecond || !ctx.env.waitOneSecond())
      return kExitOk;
    if (!ctx.env.outIsTerminal && !asJson)
      ctx.out() << "\n";
  }
}

}  // namespace korval::ctl
