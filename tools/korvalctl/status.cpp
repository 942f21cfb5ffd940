// korvalctl status: the device table of "DisData.Dat", which each kernel
// rewrites every second, joined with the names and addresses of the lists.
#include <array>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <span>
#include <stdexcept>

#include "common/display_file.h"
#include "common/files.h"
#include "tools/korvalctl/context.h"
#include "tools/korvalctl/device_lists.h"
#include "tools/korvalctl/groups.h"
#include "tools/korvalctl/json_writer.h"
#include "tools/korvalctl/validate.h"

namespace korval::ctl {
namespace {

constexpr const char* kStatusHelp = R"(usage: korvalctl status [GROUP] [--json] [--watch]

Shows the device table of each group of "GroupList.txt", or of GROUP alone, as
the group's kernel last wrote it into "DisData.Dat" (every second), with the
names and addresses of "IPList.txt" and "UPSNameList.txt".

Columns: kind (unidentified, agent, SNMP vantrox, SNMP S Agent), link (up,
lost, or none before the first reply), the flags on battery, battery low,
fault, bypass and output off, input and output voltage (V), input and output
frequency (Hz), load and charge (%), run time left (minutes:seconds), battery
temperature (C), and the local date and time of the last reply.

  --json     one JSON document instead of the table
  --watch    draws it again every second until Ctrl-C
)";

// One row of the output. index is the device's position in the lists and also the number of its
// record in the display file.
struct DeviceStatus {
  size_t index = 0;
  std::string name;
  std::string address;
  DeviceRecord record;
};

// What one round found out about a group. The two flags tell the stages apart: without a folder
// there are no devices; with a folder but no display file the devices are listed with records of
// zeros.
struct GroupStatus {
  uint16_t port = 0;
  bool hasFolder = false;
  bool hasDisplayFile = false;
  std::vector<DeviceStatus> devices;
};

const char* KindText(uint8_t kind) {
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

// A last reply of 0 is tested first, so a device that has not answered yet shows "none" even when
// its LinkLost flag is set.
const char* LinkText(const DeviceRecord& r) {
  if (r.LastReply == 0.0)
    return "none";
  return r.LinkLost ? "lost" : "up";
}

// Joins the lists with the display file by position: the address list decides how many devices
// there are, and record i of the file belongs to entry i.
GroupStatus ReadGroupStatus(const Context& ctx, uint16_t port) {
  GroupStatus group;
  group.port = port;
  const std::string folder = ctx.GroupFolder(port);
  group.hasFolder = files::IsDirectory(folder);
  if (!group.hasFolder)
    return group;
  const auto lists = LoadDeviceLists(folder);
  // StatusCommand does not catch this. As all groups are read before anything is printed, one
  // unreadable list ends the command without output for that round.
  if (!lists)
    throw std::runtime_error("cannot read the device lists of group " + std::to_string(port));
  // A display file that is missing, short or being written reads as zeros
  // beyond what it holds, like an unfilled table.
  const auto bytes = files::ReadFile(files::Resolve(folder, "DisData.Dat"));
  group.hasDisplayFile = bytes.has_value();
  // Bounded by the number of records a display file can have. names is read with the same index,
  // so it must be at least as long as addresses.
  const size_t count = std::min(lists->addresses.size(), kMaxDevices);
  for (size_t i = 0; i < count; ++i) {
    std::array<uint8_t, kDeviceRecordSize> raw{};
    const size_t offset = i * kDeviceRecordSize;
    // The test also keeps the subtraction below from wrapping. With 80-byte records and a 200-byte
    // file, device 2 starts at 160 and gets 40 bytes, the rest staying zero; device 3 starts at
    // 240 and stays all zeros.
    if (bytes && bytes->size() > offset) {
      const size_t have = std::min(raw.size(), bytes->size() - offset);
      std::memcpy(raw.data(), bytes->data() + offset, have);
    }
    group.devices.push_back({i, lists->names[i], lists->addresses[i],
                             DecodeDeviceRecord(std::span<const uint8_t, 80>(raw))});
  }
  return group;
}

std::string Flag(uint8_t value) {
  return value ? "yes" : "-";
}

// Hours appear only from 3600 seconds on: 599 gives "9:59" and 5025 gives "1:23:45". The largest
// uint16_t, 65535, gives "18:12:15", so the buffer is large enough.
std::string RunTime(uint16_t seconds) {
  char text[16];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%d:%02d:%02d", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%d:%02d", seconds / 60, seconds % 60);
  }
  return text;
}

// Columns of the table: title, and whether the values are aligned right.
struct Column {
  const char* title;
  bool right;
};

// The order must match that of Cells, and the counts must be equal: RenderTable sizes the widths
// from this table and looks up the alignment by cell position.
constexpr Column kColumns[] = {
    {"#", true},       {"Name", false},   {"Address", false},    {"Kind", false},
    {"Link", false},   {"OnBat", false},  {"BatLow", false},     {"Fault", false},
    {"Bypass", false}, {"OutOff", false}, {"InV", true},         {"OutV", true},
    {"InHz", true},    {"OutHz", true},   {"Load%", true},       {"Chg%", true},
    {"Run", true},     {"TempC", true},   {"Last reply", false},
};

std::vector<std::string> Cells(const DeviceStatus& d) {
  const DeviceRecord& r = d.record;
  // Three outcomes: "-" before the first reply, the date and time, or "invalid" when the stored
  // value cannot be turned into a date.
  const auto last = r.LastReply == 0.0 ? std::optional<std::string>("-") : IsoDateTime(r.LastReply);
  return {std::to_string(d.index),
          Printable(d.name),
          Printable(d.address),
          KindText(r.DeviceKind),
          LinkText(r),
          Flag(r.OnBattery),
          Flag(r.BatteryLow),
          Flag(r.UpsFault),
          Flag(r.BypassActive),
          Flag(r.OutputOff),
          std::to_string(r.InputVoltage),
          std::to_string(r.OutputVoltage),
          std::to_string(r.InputFrequency),
          std::to_string(r.OutputFrequency),
          std::to_string(r.OutputLoad),
          std::to_string(r.BatteryCapacity),
          RunTime(r.RuntimeRemaining),
          std::to_string(r.BatteryTemperature),
          last.value_or("invalid")};
}

// Lays out each group on its own in two passes, first the widest cell of each column, then the
// padded lines, so column widths can differ between groups.
std::string RenderTable(const std::vector<GroupStatus>& groups) {
  std::string text;
  for (const GroupStatus& group : groups) {
    if (!text.empty())
      text += "\n";
    text += "group " + std::to_string(group.port);
    if (!group.hasFolder) {
      text += ": no group folder yet\n";
      continue;
    }
    text += ", " + std::to_string(group.devices.size()) + " device" +
            (group.devices.size() == 1 ? "" : "s");
    if (!group.hasDisplayFile)
      text += " (no \"DisData.Dat\": is its kernel running?)";
    text += "\n";
    std::vector<std::vector<std::string>> rows;
    // The titles form the first row, so they count for the widths and are printed even for a group
    // without devices.
    rows.emplace_back();
    for (const Column& c : kColumns)
      rows.back().push_back(c.title);
    for (const DeviceStatus& d : group.devices)
      rows.push_back(Cells(d));
    std::vector<size_t> widths(std::size(kColumns), 0);
    for (const auto& row : rows) {
      for (size_t c = 0; c < row.size(); ++c)
        widths[c] = std::max(widths[c], DisplayWidth(row[c]));
    }
    for (const auto& row : rows) {
      std::string line;
      for (size_t c = 0; c < row.size(); ++c) {
        // Measured in display columns, not bytes, because names may contain characters of several
        // bytes. The widths are the maximum over these same rows, so the difference cannot go
        // below zero.
        const std::string pad(widths[c] - DisplayWidth(row[c]), ' ');
        if (c > 0)
          line += "  ";
        line += kColumns[c].right ? pad + row[c] : row[c] + pad;
      }
      // The last column is aligned left and would otherwise leave padding at the end of shorter
      // lines.
      while (!line.empty() && line.back() == ' ')
        line.pop_back();
      text += line + "\n";
    }
  }
  return text;
}

// Writes the same keys for each group, with an empty devices array when there is no folder. Names
// and addresses go in without Printable, as JsonWriter does the escaping, and the raw kind and
// last reply values stand beside their readable forms.
std::string RenderJson(const std::vector<GroupStatus>& groups) {
  JsonWriter json;
  json.BeginObject().Key("groups").BeginArray();
  for (const GroupStatus& group : groups) {
    // The int64_t{...} around the port picks the integer form of Number; a plain uint16_t would be
    // ambiguous between int64_t and double.
    json.BeginObject()
        .Key("group")
        .Number(int64_t{group.port})
        .Key("folder")
        .Bool(group.hasFolder)
        .Key("displayFile")
        .Bool(group.hasDisplayFile)
        .Key("devices")
        .BeginArray();
    for (const DeviceStatus& d : group.devices) {
      const DeviceRecord& r = d.record;
      json.BeginObject()
          .Key("index")
          .Number(static_cast<int64_t>(d.index))
          .Key("name")
          .String(d.name)
          .Key("address")
          .String(d.address)
          .Key("kind")
          .String(KindText(r.DeviceKind))
          .Key("kindCode")
          .Number(int64_t{r.DeviceKind})
          .Key("link")
          .String(LinkText(r))
          .Key("onBattery")
          .Bool(r.OnBattery != 0)
          .Key("batteryLow")
          .Bool(r.BatteryLow != 0)
          .Key("fault")
          .Bool(r.UpsFault != 0)
          .Key("bypass")
          .Bool(r.BypassActive != 0)
          .Key("outputOff")
          .Bool(r.OutputOff != 0)
          .Key("inputVoltage")
          .Number(int64_t{r.InputVoltage})
          .Key("outputVoltage")
          .Number(int64_t{r.OutputVoltage})
          .Key("inputFrequency")
          .Number(int64_t{r.InputFrequency})
          .Key("outputFrequency")
          .Number(int64_t{r.OutputFrequency})
          .Key("load")
          .Number(int64_t{r.OutputLoad})
          .Key("charge")
          .Number(int64_t{r.BatteryCapacity})
          .Key("runTime")
          .Number(int64_t{r.RuntimeRemaining})
          .Key("temperature")
          .Number(int64_t{r.BatteryTemperature})
          .Key("lastReply")
          .OptionalString(r.LastReply == 0.0 ? std::nullopt : IsoDateTime(r.LastReply))
          .Key("lastReplyValue")
          .Number(r.LastReply)
          .EndObject();
    }
    json.EndArray().EndObject();
  }
  json.EndArray().EndObject();
  return json.text() + "\n";
}

}  // namespace

// Reads the arguments, then repeats a round of finding the groups, reading their state and
// printing one frame. Without --watch the loop ends after the first round.
int StatusCommand(const Context& ctx, Args& args) {
  if (args.WantsHelp()) {
    ctx.out() << kStatusHelp;
    return kExitOk;
  }
  bool asJson = false;
  bool watch = false;
  std::optional<uint16_t> onlyGroup;
  while (!args.empty()) {
    const std::string word = args.take();
    if (word == "--json") {
      asJson = true;
    } else if (word == "--watch") {
      watch = true;
    } else if (word.starts_with("-") || onlyGroup) {
      return Usage(ctx, "unknown argument \"" + Printable(word) + "\" of status");
    } else {
      onlyGroup = ParseGroupWord(ctx, word);
      if (!onlyGroup)
        return kExitUsage;
    }
  }
  // Only a group named by the user must have a folder; a listed group without one is shown as
  // such. The check is made once, before the first round.
  if (onlyGroup && !GroupFolderExists(ctx, *onlyGroup))
    return kExitFailed;

  while (true) {
    std::vector<uint16_t> ports;
    if (onlyGroup) {
      ports.push_back(*onlyGroup);
    } else {
      // Read afresh each round: the list may change while --watch runs.
      const std::string path = files::Resolve(ctx.dataRoot, "GroupList.txt");
      // A missing list counts as an empty one, while a list that exists but cannot be read is an
      // error.
      const auto lines = files::Exists(path)
                             ? files::ReadLines(path)
                             : std::optional<std::vector<std::string>>(std::vector<std::string>{});
      if (!lines)
        return Failed(ctx, "cannot read " + path);
      ports = ListedGroups(*lines);
    }
    std::vector<GroupStatus> groups;
    for (uint16_t port : ports)
      groups.push_back(ReadGroupStatus(ctx, port));
    std::string frame = asJson ? RenderJson(groups) : RenderTable(groups);
    // The JSON form needs no such message: it stays a valid document with an empty groups array.
    if (!asJson && groups.empty())
      frame = "no groups in \"GroupList.txt\" of " + ctx.dataRoot + "\n";
    // Moves the cursor home and clears the screen, so frames replace each other. Output to a file
    // or pipe gets no escape codes.
    if (watch && ctx.env.outIsTerminal)
      frame = "\x1b[H\x1b[2J" + frame;
    ctx.out() << frame;
    // Without the flush a frame could sit in the buffer during the wait.
    ctx.out().flush();
    // Ending the watch is a normal end with status 0, and so is having no wait function, which
    // would otherwise make the loop spin.
    if (!watch || !ctx.env.waitOneSecond || !ctx.env.waitOneSecond())
      return kExitOk;
    // Separates the tables of successive rounds in redirected output; JSON documents already stand
    // on a line each.
    if (!ctx.env.outIsTerminal && !asJson)
      ctx.out() << "\n";
  }
}

}  // namespace korval::ctl
