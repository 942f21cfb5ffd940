// The set-up that the suite takes from outside, written in the suite's file
// formats under its locks, each followed by the command that makes its reader
// look again. Every action checks its input first, as korvalctl does, and
// writes nothing when any of it is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "display/command_post.h"
#include "display/texts.h"

namespace korval::display {

// nullopt when the action was done, else the message for the user.
using Outcome = std::optional<std::string>;

// The group ports of "GroupList.txt" in order, each once (lines the service
// skips left out).
std::vector<uint16_t> ReadGroups(const std::string& dataRoot);

// Rewrites "GroupList.txt" with the ports typed (1 to 65535, each once), then
// posts service command 3 when a listed group was dropped (its folder is to be
// cleaned up), else 2, so the service starts the kernels of the new list.
Outcome SaveGroups(const std::string& dataRoot, const std::vector<std::string>& ports,
                   const DisplayTexts& texts);

// The lines of "GroupList.txt" that the ports typed no longer hold: the
// service's clean-up removes the folders of those groups.
std::vector<std::string> DroppedGroups(const std::string& dataRoot,
                                       const std::vector<std::string>& ports);

struct DeviceEntry {
  std::string address;
  std::string name;
};

// Both list files of a group; a short name list is padded with the
// addresses, as the kernel names a device it learns.
std::vector<DeviceEntry> ReadDevices(const std::string& groupFolder);

// Rewrites "IPList.txt" and then "UPSNameList.txt" with the same number of
// lines (at most 64, dotted IPv4 addresses each once, names without ">>", the
// list separator or line breaks), creating the group folder when missing, then
// posts kernel command 1 so the kernel reads both again.
Outcome SaveDevices(const std::string& groupFolder, const std::vector<DeviceEntry>& devices,
                    const std::string& separator, const CommandWait& wait,
                    const DisplayTexts& texts);

struct DeviceSettings {
  bool logging = false;
  int32_t batteryDate = 0;  // day number; 0 when the file has none yet
  // What NUT clients are told of the device; empty: nothing.
  std::string maker;
  std::string model;
};

DeviceSettings ReadDeviceSettings(const std::string& groupFolder, const std::string& address);

// [Record] Enable, [Setting] BatteryDate (1 to 65535), Maker and Model (at
// most 64 bytes, no control characters; empty clears) in the device's
// "KORVAL.ini", keeping its other keys, then kernel command 3.
Outcome SaveDeviceSettings(const std::string& groupFolder, const std::string& address,
                           const DeviceSettings& settings, const CommandWait& wait,
                           const DisplayTexts& texts);

// [Main] of "KORVALManager.ini".
struct MainSettings {
  std::string defLang;   // empty: the system language chooses
  int64_t language = 0;  // 1 forces English
  int64_t popMsg = 0;    // 1: a pop-up per event
  int64_t popTime = 10;  // seconds
};

MainSettings ReadMainSettings(const std::string& dataRoot);
// Writes the four keys, keeping every other section and key ([Email] among
// them). DefLang names a file of the program folder: letters, digits, "_", "-".
Outcome SaveMainSettings(const std::string& dataRoot, const MainSettings& settings,
                         const DisplayTexts& texts);

// The remote commands of a UPS: kernel codes 5 to 13.
struct RemoteCommand {
  uint8_t code;
  const char* textKey;    // its caption in the language files
  uint8_t maxArgument;    // 0: takes no argument
  bool canSwitchLoadOff;  // asks for a confirmation first
};
extern const RemoteCommand kRemoteCommands[9];
const RemoteCommand* FindRemoteCommand(uint8_t code);

// Posts remote command code for device index of the group, naming it by
// address; refused when the argument is out of range or the list no longer
// holds that address at that index.
Outcome PostRemoteCommand(const std::string& groupFolder, size_t index, const std::string& address,
                          uint8_t code, uint8_t argument, const CommandWait& wait,
                          const DisplayTexts& texts);

}  // namespace korval::display
