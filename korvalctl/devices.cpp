// korvalctl devices: the device lists of a group and the per-device settings.
// Each change ends with the kernel command that makes the running kernel read
// the files again: 1 (reload the lists) or 3 (reload the settings).
#include <algorithm>
#include <cstdio>
#include <ostream>

#include "common/formats/command_record.h"
#include "common/formats/data_root.h"
#include "common/platform/files.h"
#include "common/formats/ini_file.h"
#include "common/model/operator_text.h"
#include "common/formats/settings_keys.h"
#include "korvalctl/context.h"
#include "korvalctl/device_lists.h"

namespace korval::ctl {
namespace {

constexpr const char* kDevicesHelp = R"(usage: korvalctl devices list GROUP
       korvalctl devices add GROUP ADDRESS [NAME]
       korvalctl devices remove GROUP DEVICE
       korvalctl devices rename GROUP DEVICE NAME
       korvalctl devices set GROUP DEVICE [--log on|off] [--battery-date YYYY-MM-DD]

Edits "IPList.txt" and "UPSNameList.txt" of the group folder together, so that
line i of both stays device i, and then tells the group's kernel to read them
again (kernel command 1). DEVICE is an address of the list or a line index.

  list      the devices with their names, data-log switch and battery date
  add       appends a device; NAME defaults to the address. ADDRESS is dotted
            IPv4 (four numbers 0..255, no leading zeros), not yet listed; a
            group holds at most 64 devices
  remove    removes the device from both lists (its folder and logs stay)
  rename    gives the device a new name
  set       edits the device's "KORVAL.ini": --log on|off switches its daily
            data log ([Record] Enable), --battery-date the date its battery is
            due for replacement ([Setting] BatteryDate), --maker and --model
            the maker and model that NUT clients are told ([Setting] Maker,
            Model; at most 64 bytes, "" clears); then kernel command 3

A name may not hold ">>", the list separator or a line break.
)";

// Prints the reason itself, so callers only return kExitFailed when they get nullopt.
std::optional<ListedDevices> LoadOrReport(const Context& ctx, uint16_t port) {
  auto lists = ReadListedDevices(ctx.GroupFolder(port));
  if (!lists)
    ctx.err() << "korvalctl: cannot read the device lists of group " << port << "\n";
  return lists;
}

// Writes the files before posting the command, because the kernel reads them again once it takes
// the command; the other order could make it load the old lists. When the post is refused the new
// lists are already on disk, so kExitFailed here does not mean that nothing changed.
int SaveAndReload(const Context& ctx, uint16_t port, const ListedDevices& lists) {
  if (!WriteListedDevices(ctx.GroupFolder(port), lists)) {
    return Failed(ctx, "cannot write the device lists of group " + std::to_string(port));
  }
  return PostKernelCommand(ctx, port, kReloadLists) ? kExitOk : kExitFailed;
}

// Reports an unknown device itself; callers return kExitUsage, since the word was wrong and not
// the files.
std::optional<size_t> FindOrReport(const Context& ctx, uint16_t port, const ListedDevices& lists,
                                   const std::string& device) {
  const auto index = FindListedDevice(lists, device);
  if (!index) {
    ctx.err() << "korvalctl: no device \"" << Printable(device) << "\" in group " << port << "\n";
  }
  return index;
}

// Only reads, so no kernel command follows. A device without a folder or with settings that do not
// load still gets its row, with "-" for log and battery.
int ListDevices(const Context& ctx, uint16_t port) {
  const auto lists = LoadOrReport(ctx, port);
  if (!lists)
    return kExitFailed;
  ctx.out() << " #  Address          Log  Battery     Name\n";
  for (size_t i = 0; i < lists->addresses.size(); ++i) {
    const std::string& address = lists->addresses[i];
    std::string log = "-";
    std::string battery = "-";
    // Only a dotted address names a device folder; any other line never
    // touches the file system, as in the kernel.
    if (IsDottedIPv4(address)) {
      IniFile ini;
      const std::string folder = DeviceFolder(ctx.GroupFolder(port), address);
      if (files::IsDirectory(folder) && ini.Load(files::Resolve(folder, kDeviceSettingsFileName))) {
        // Only the low byte counts, and only the value 1 means on: 257 (0x101) shows as on, 2 as
        // off.
        log = (Get(ini, kLogEnableKey) & 0xFF) == 1 ? "on" : "off";
        // The date is a day number in the low 16 bits; 0 means no date and leaves the "-".
        const auto day = Get(ini, kBatteryDateKey) & 0xFFFF;
        if (day != 0)
          battery = IsoDate(static_cast<int32_t>(day));
      }
    }
    char index[24];
    std::snprintf(index, sizeof index, "%2zu", i);
    std::string addressColumn = Printable(address);
    addressColumn.resize(std::max<size_t>(addressColumn.size(), 15), ' ');
    std::string logColumn = log;
    logColumn.resize(3, ' ');
    std::string batteryColumn = battery;
    batteryColumn.resize(10, ' ');
    // Lines from index kMaxDevices on are shown but marked as ignored. Indexing names with i
    // relies on both lists having the same length.
    ctx.out() << index << "  " << addressColumn << "  " << logColumn << "  " << batteryColumn
              << "  " << Printable(lists->names[i]) << (i >= kMaxDevices ? "  (ignored)" : "")
              << "\n";
  }
  return kExitOk;
}

// Checks the address and the name before it makes the group folder, so a mistyped word leaves no
// folder behind. The duplicate and size checks need the lists and so come after it.
int AddDevice(const Context& ctx, uint16_t port, Args& args) {
  if (args.empty() || args.left() > 2)
    return Usage(ctx, "usage: devices add GROUP ADDRESS [NAME]");
  const std::string address = args.take();
  // The defaulted name goes through NameProblem like a given one.
  const std::string name = args.empty() ? address : args.take();
  if (!IsDottedIPv4(address)) {
    return Usage(ctx, Quoted(address) +
                          " is not a dotted IPv4 address (four numbers 0..255, no leading "
                          "zeros, no blanks)");
  }
  if (const auto problem = NameProblem(name, ctx.listSeparator)) {
    return Usage(ctx, "cannot name a device \"" + Printable(name) + "\": " + *problem);
  }
  // A new group gets its folder here; the kernel would create it at start.
  if (!files::MakeDirectory(ctx.GroupFolder(port))) {
    return Failed(ctx, "cannot create the group folder " + ctx.GroupFolder(port));
  }
  auto lists = LoadOrReport(ctx, port);
  if (!lists)
    return kExitFailed;
  // An address that passed IsDottedIPv4 holds dots, so this lookup compares addresses and never
  // takes the word for a line index.
  if (FindListedDevice(*lists, address)) {
    return Usage(ctx, address + " is already listed in group " + std::to_string(port));
  }
  // With 63 devices listed one more fits, at index 63; with 64 the add is refused and the files
  // stay as they are.
  if (lists->addresses.size() >= kMaxDevices) {
    return Usage(ctx, "group " + std::to_string(port) + " already holds 64 devices");
  }
  // Both lists grow together, which keeps line i of each the same device.
  lists->addresses.push_back(address);
  lists->names.push_back(name);
  return SaveAndReload(ctx, port, *lists);
}

// Later devices move up one line: after removing index 1 of three, the former device 2 answers to
// index 1. If an address is listed twice, naming it removes the first match only; the other can be
// removed by its index.
int RemoveDevice(const Context& ctx, uint16_t port, Args& args) {
  if (args.left() != 1)
    return Usage(ctx, "usage: devices remove GROUP DEVICE");
  auto lists = LoadOrReport(ctx, port);
  if (!lists)
    return kExitFailed;
  const auto index = FindOrReport(ctx, port, *lists, args.take());
  if (!index)
    return kExitUsage;
  // The same index leaves both lists; erasing from one alone would give each later device its
  // neighbour's name.
  lists->addresses.erase(lists->addresses.begin() + static_cast<std::ptrdiff_t>(*index));
  lists->names.erase(lists->names.begin() + static_cast<std::ptrdiff_t>(*index));
  return SaveAndReload(ctx, port, *lists);
}

// Checks the new name before reading the lists. The address stays, and with it the device's folder
// and settings, which are found by address.
int RenameDevice(const Context& ctx, uint16_t port, Args& args) {
  if (args.left() != 2)
    return Usage(ctx, "usage: devices rename GROUP DEVICE NAME");
  const std::string device = args.take();
  const std::string name = args.take();
  if (const auto problem = NameProblem(name, ctx.listSeparator)) {
    return Usage(ctx, "cannot name a device \"" + Printable(name) + "\": " + *problem);
  }
  auto lists = LoadOrReport(ctx, port);
  if (!lists)
    return kExitFailed;
  const auto index = FindOrReport(ctx, port, *lists, device);
  if (!index)
    return kExitUsage;
  lists->names[*index] = name;
  return SaveAndReload(ctx, port, *lists);
}

// Reads all options before it touches a file, so a bad option late on the line leaves nothing half
// changed. An option given twice takes its last value. The device lists are only read here.
int SetDevice(const Context& ctx, uint16_t port, Args& args) {
  if (args.empty())
    return Usage(ctx,
                 "usage: devices set GROUP DEVICE [--log on|off] [--battery-date YYYY-MM-DD] "
                 "[--maker TEXT] [--model TEXT]");
  const std::string device = args.take();
  // An empty optional means the option was not given, which differs from a given 0 or "": --log
  // off still writes 0, and --maker "" still clears the text.
  std::optional<int> log;
  std::optional<int32_t> batteryDate;
  std::optional<std::string> maker;
  std::optional<std::string> model;
  while (!args.empty()) {
    const std::string option = args.take();
    // Comes before the option is recognised, as take() does not check for the end of the words; an
    // unknown option in last place is therefore told that it needs a value.
    if (args.empty())
      return Usage(ctx, option + " needs a value");
    const std::string value = args.take();
    if (option == "--log") {
      if (value != "on" && value != "off")
        return Usage(ctx, "--log takes on or off");
      log = value == "on" ? 1 : 0;
    } else if (option == "--battery-date") {
      // The upper limit matters to ListDevices too: day 65536 masked to 16 bits would read back as
      // 0, no date.
      batteryDate = ParseIsoDate(value);
      // Day 0 would make the kernel replace the date by one three years ahead;
      // the stored field holds 16 bits.
      if (!batteryDate || *batteryDate < 1 || *batteryDate > 65535) {
        return Usage(ctx, "--battery-date takes a date YYYY-MM-DD from 1900-01-01 to 2079-06-04");
      }
    } else if (option == "--maker" || option == "--model") {
      if (!IsSettingText(value))
        return Usage(ctx, option + " takes at most 64 bytes without control characters");
      (option == "--maker" ? maker : model) = value;
    } else {
      return Usage(ctx, "unknown option " + Printable(option) + " of devices set");
    }
  }
  if (!log && !batteryDate && !maker && !model)
    return Usage(ctx, "devices set needs --log, --battery-date, --maker or --model");
  const auto lists = LoadOrReport(ctx, port);
  if (!lists)
    return kExitFailed;
  const auto index = FindOrReport(ctx, port, *lists, device);
  if (!index)
    return kExitUsage;
  const std::string& address = lists->addresses[*index];
  // The address names the folder, so a line that is no address must not become part of a path.
  if (!IsDottedIPv4(address)) {
    return Usage(ctx, "device " + std::to_string(*index) +
                          " has no dotted IPv4 address, so it has "
                          "no settings folder");
  }
  const std::string folder = DeviceFolder(ctx.GroupFolder(port), address);
  if (!files::MakeDirectory(folder))
    return Failed(ctx, "cannot create " + folder);
  const std::string path = files::Resolve(folder, kDeviceSettingsFileName);
  IniFile ini;
  // Loaded before the changes, so that settings not named on the command line carry over into the
  // saved file.
  if (!ini.Load(path))
    return Failed(ctx, "cannot read " + path);
  if (log)
    Set(ini, kLogEnableKey, *log);
  if (batteryDate)
    Set(ini, kBatteryDateKey, *batteryDate);
  if (maker)
    Set(ini, kMakerKey, *maker);
  if (model)
    Set(ini, kModelKey, *model);
  if (!ini.Save(path))
    return Failed(ctx, "cannot write " + path);
  // Posted only after the save, so the kernel finds the new values. If the post is refused, the
  // saved settings stay.
  return PostKernelCommand(ctx, port, kReloadSettings) ? kExitOk : kExitFailed;
}

}  // namespace

int DevicesCommand(const Context& ctx, Args& args) {
  // Help wins wherever it stands among the words, so "-h" or "--help" cannot serve as a device
  // name here.
  if (args.WantsHelp()) {
    ctx.out() << kDevicesHelp;
    return kExitOk;
  }
  // Guards the two take() calls below, which need an action and a group word to be there.
  if (args.left() < 2) {
    ctx.err() << kDevicesHelp;
    return kExitUsage;
  }
  const std::string action = args.take();
  const auto port = ParseGroupWord(ctx, args.take());
  if (!port)
    return kExitUsage;
  // Goes ahead of the folder check because adding to a new group creates its folder.
  if (action == "add")
    return AddDevice(ctx, *port, args);
  // Tested before the folder, so a mistyped action is reported as a usage error even when the
  // group does not exist.
  if (action != "list" && action != "remove" && action != "rename" && action != "set") {
    return Usage(ctx, "unknown devices action \"" + Printable(action) + "\" (see devices --help)");
  }
  if (!GroupFolderExists(ctx, *port))
    return kExitFailed;
  if (action == "list") {
    if (!args.empty())
      return Usage(ctx, "usage: devices list GROUP");
    return ListDevices(ctx, *port);
  }
  if (action == "remove")
    return RemoveDevice(ctx, *port, args);
  if (action == "rename")
    return RenameDevice(ctx, *port, args);
  // Only "set" can get here; an action added to the test above needs its own branch before this
  // line.
  return SetDevice(ctx, *port, args);
}

}  // namespace korval::ctl
