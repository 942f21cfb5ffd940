#include "display/setup_actions.h"

#include <algorithm>

#include "common/formats/command_record.h"
#include "common/formats/data_root.h"
#include "common/formats/device_lists.h"
#include "common/platform/files.h"
#include "common/formats/group_list.h"
#include "common/formats/ini_file.h"
#include "common/formats/manager_settings.h"
#include "common/base/ipv4.h"
#include "common/model/operator_text.h"
#include "common/formats/settings_keys.h"

namespace korval::display {
namespace {

// Only a goes through Printable; b is inserted as it is, so text that was typed in belongs in a.
std::string Message(const DisplayTexts& texts, const char* key, const std::string& a = {},
                    const std::string& b = {}) {
  // One pass over both place-holders, so a "%2" typed into a name stays as typed.
  return texts.Get(key)
      .arg(QString::fromStdString(Printable(a)), QString::fromStdString(b))
      .toStdString();
}

std::string CannotSave(const DisplayTexts& texts, const std::string& path) {
  return Message(texts, "Dsp105", path);
}

// A missing file counts as an empty list, so a first save can create it. The empty optional is
// left for a file that exists but cannot be read.
std::optional<std::vector<std::string>> ReadLinesOrEmpty(const std::string& path) {
  if (!files::Exists(path))
    return std::vector<std::string>{};
  return files::ReadLines(path);
}

// The empty string passes, as it stands for the system language's choice. Dots and slashes are
// refused, so the value cannot lead to another folder.
bool IsLanguageName(const std::string& value) {
  return value.size() <= 64 && std::all_of(value.begin(), value.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

}  // namespace

// An unreadable list gives no groups, just as an empty one does; a caller that must tell them
// apart cannot use this.
std::vector<uint16_t> ReadGroups(const std::string& dataRoot) {
  const auto lines = ReadLinesOrEmpty(files::Resolve(dataRoot, kGroupListFileName));
  return lines ? ListedGroups(*lines) : std::vector<uint16_t>{};
}

Outcome SaveGroups(const std::string& dataRoot, const std::vector<std::string>& ports,
                   const DisplayTexts& texts) {
  std::vector<uint16_t> listed;
  for (const std::string& text : ports) {
    const auto port = ParsePort(text);
    if (!port)
      return Message(texts, "Dsp101", text);
    // The parsed numbers are compared, not the texts, so two spellings that parse to the same port
    // count as one.
    if (std::find(listed.begin(), listed.end(), *port) != listed.end())
      return Message(texts, "Dsp106", std::to_string(*port));
    listed.push_back(*port);
  }
  const std::string path = files::Resolve(dataRoot, kGroupListFileName);
  // The lines are not used here, only whether they can be read. DroppedGroups returns nothing for
  // an unreadable list, which would wrongly choose the plain restart below.
  if (!ReadLinesOrEmpty(path))
    return CannotSave(texts, path);
  // This has to come before the write, because DroppedGroups compares with the file on disk. With
  // 7001 and 7002 in the file and only 7001 in ports, it finds 7002 and the clean-up is posted;
  // after the write it would find nothing.
  const bool dropped = !DroppedGroups(dataRoot, ports).empty();
  std::vector<std::string> lines;
  for (uint16_t port : listed)
    lines.push_back(std::to_string(port));
  if (!files::WriteLines(path, lines))
    return CannotSave(texts, path);
  // A message returned from here means the command could not be posted; the new list already
  // stands in the file.
  return PostService(dataRoot, dropped ? kCleanAndRestart : kRestartKernels);
}

std::vector<std::string> DroppedGroups(const std::string& dataRoot,
                                       const std::vector<std::string>& ports) {
  std::vector<std::string> dropped;
  const auto before = ReadLinesOrEmpty(files::Resolve(dataRoot, kGroupListFileName));
  if (!before)
    return dropped;
  // The service's clean-up compares whole lines, so a line that no longer
  // stands as it did counts as dropped.
  for (const std::string& line : *before) {
    // The port is turned back into plain digits before comparing: a line "07001" differs from
    // "7001", so it is reported even when port 7001 stays in the list.
    const bool kept = std::any_of(ports.begin(), ports.end(), [&](const std::string& port) {
      const auto number = ParsePort(port);
      return number && std::to_string(*number) == line;
    });
    if (!kept && std::find(dropped.begin(), dropped.end(), line) == dropped.end())
      dropped.push_back(line);
  }
  return dropped;
}

std::vector<DeviceEntry> ReadDevices(const std::string& groupFolder) {
  std::vector<DeviceEntry> devices;
  if (const auto lists = ReadListedDevices(groupFolder)) {
    // The loop counts addresses and indexes both lists, so it relies on ReadListedDevices giving a
    // name for each address.
    for (size_t i = 0; i < lists->addresses.size(); ++i)
      devices.push_back({lists->addresses[i], lists->names[i]});
  }
  return devices;
}

Outcome SaveDevices(const std::string& groupFolder, const std::vector<DeviceEntry>& devices,
                    const std::string& separator, const CommandWait& wait,
                    const DisplayTexts& texts) {
  if (devices.size() > kMaxDevices)
    return Message(texts, "Dsp107");
  ListedDevices lists;
  // The lists are gathered in memory first, so a bad entry in the last row still leaves both files
  // untouched.
  for (const DeviceEntry& device : devices) {
    if (!IsDottedIPv4(device.address))
      return Message(texts, "Dsp102", device.address);
    if (std::find(lists.addresses.begin(), lists.addresses.end(), device.address) !=
        lists.addresses.end())
      return Message(texts, "Dsp108", device.address);
    if (const auto problem = NameProblem(device.name, separator))
      return Message(texts, "Dsp103", device.name, *problem);
    // Both lists grow in the same pass, which keeps them equally long: entry i of one belongs to
    // entry i of the other.
    lists.addresses.push_back(device.address);
    lists.names.push_back(device.name);
  }
  // The folder must exist before the lists can be written into it; when it cannot be made, the
  // write is not tried.
  if (!files::MakeDirectory(groupFolder) || !WriteListedDevices(groupFolder, lists))
    return CannotSave(texts, groupFolder);
  return PostKernel(groupFolder, kReloadLists, 0, 0, {}, wait);
}

DeviceSettings ReadDeviceSettings(const std::string& groupFolder, const std::string& address) {
  DeviceSettings settings;
  IniFile ini;
  // Checking the address first keeps a text with slashes or dots of its own from reaching a file
  // outside the group folder. A bad address or a failed load gives the defaults.
  if (!IsDottedIPv4(address) ||
      !ini.Load(files::Resolve(groupFolder, address + "/" + kDeviceSettingsFileName)))
    return settings;
  // Only the lowest byte counts: 1 and 257 both switch logging on, 256 and 2 leave it off.
  settings.logging = (Get(ini, kLogEnableKey) & 0xFF) == 1;
  // The lowest 16 bits are kept, so the day is between 0 and 65535; a stored 65537 reads as day 1.
  settings.batteryDate = static_cast<int32_t>(Get(ini, kBatteryDateKey) & 0xFFFF);
  settings.maker = Get(ini, kMakerKey);
  settings.model = Get(ini, kModelKey);
  return settings;
}

Outcome SaveDeviceSettings(const std::string& groupFolder, const std::string& address,
                           const DeviceSettings& settings, const CommandWait& wait,
                           const DisplayTexts& texts) {
  // Only a dotted address names a folder, never a path of its own.
  if (!IsDottedIPv4(address))
    return Message(texts, "Dsp102", address);
  // Day 0 would make the kernel put a date three years ahead in its place.
  if (settings.batteryDate < 1 || settings.batteryDate > 65535)
    return Message(texts, "Dsp112");
  for (const std::string* text : {&settings.maker, &settings.model}) {
    if (!IsSettingText(*text))
      return Message(texts, "Dsp118", *text);
  }
  const std::string folder = DeviceFolder(groupFolder, address);
  const std::string path = files::Resolve(folder, kDeviceSettingsFileName);
  IniFile ini;
  if (!files::MakeDirectory(groupFolder) || !files::MakeDirectory(folder) || !ini.Load(path))
    return CannotSave(texts, path);
  Set(ini, kLogEnableKey, settings.logging ? 1 : 0);
  Set(ini, kBatteryDateKey, settings.batteryDate);
  // An empty text clears a key the file holds and adds none it lacks.
  for (const auto& [key, text] :
       {std::pair{kMakerKey, &settings.maker}, {kModelKey, &settings.model}}) {
    if (!text->empty() || ini.HasKey(key.section, key.key))
      Set(ini, key, *text);
  }
  if (!ini.Save(path))
    return CannotSave(texts, path);
  return PostKernel(groupFolder, kReloadSettings, 0, 0, {}, wait);
}

MainSettings ReadMainSettings(const std::string& dataRoot) {
  MainSettings settings;
  IniFile ini;
  if (!ini.Load(files::Resolve(dataRoot, kManagerSettingsFileName)))
    return settings;
  settings.defLang = Get(ini, kDefLangKey);
  settings.language = Get(ini, kLanguageKey);
  settings.popMsg = Get(ini, kPopMsgKey);
  settings.popTime = Get(ini, kPopTimeKey);
  return settings;
}

Outcome SaveMainSettings(const std::string& dataRoot, const MainSettings& settings,
                         const DisplayTexts& texts) {
  if (!IsLanguageName(settings.defLang))
    return Message(texts, "Dsp113");
  const std::string path = files::Resolve(dataRoot, kManagerSettingsFileName);
  const SettingsRewrite saved = RewriteManagerSettings(path, [&](IniFile& ini) {
    Set(ini, kDefLangKey, settings.defLang);
    Set(ini, kLanguageKey, settings.language);
    Set(ini, kPopMsgKey, settings.popMsg);
    Set(ini, kPopTimeKey, settings.popTime);
    return std::string();
  });
  if (!saved.saved)
    return CannotSave(texts, path);
  return std::nullopt;
}

// The rows that take an argument are also the ones that need a confirmation. The page lists the
// commands in this order, but finds them by code.
const RemoteCommand kRemoteCommands[9] = {
    {5, "Dsp90", 0, false},   {6, "Dsp91", 0, false},   {7, "Dsp92", 0, false},
    {8, "Dsp93", 0, false},   {9, "Dsp94", 255, true},  {10, "Dsp95", 2, true},
    {11, "Dsp96", 255, true}, {12, "Dsp97", 255, true}, {13, "Dsp98", 255, true},
};

// Gives nullptr for a code outside the table, which is how PostRemoteCommand refuses codes with
// another purpose, such as the reload commands.
const RemoteCommand* FindRemoteCommand(uint8_t code) {
  for (const RemoteCommand& command : kRemoteCommands) {
    if (command.code == code)
      return &command;
  }
  return nullptr;
}

Outcome PostRemoteCommand(const std::string& groupFolder, size_t index, const std::string& address,
                          uint8_t code, uint8_t argument, const CommandWait& wait,
                          const DisplayTexts& texts) {
  const RemoteCommand* command = FindRemoteCommand(code);
  // The index must be bounded before it is narrowed to one byte below: 256 would turn into 0 and
  // name the first device.
  if (command == nullptr || index >= kMaxDevices)
    return Message(texts, "Dsp109");
  // For a command with a maximum of 0, any other argument is refused rather than ignored.
  if (argument > command->maxArgument)
    return Message(texts, "Dsp114", std::to_string(command->maxArgument));
  if (!IsDottedIPv4(address))
    return Message(texts, "Dsp102", address);
  // The address goes along with the index because the list may have changed since the caller read
  // it, and the index alone could then mean another device.
  return PostKernel(groupFolder, code, static_cast<uint8_t>(index), argument, address, wait);
}

}  // namespace korval::display
