// The names of the suite's shared files and folders, once. The data root holds
// the suite's own files and one group folder per group port (the port in
// decimal); a group folder holds its device lists, its kernel's files and one
// device folder per device address. File names are matched without regard to
// letter case ("Cmdbuffer.dat" is "Cmdbuffer.Dat"), so each is written here in
// the one spelling the suite creates it with.
#pragma once

#include <cstdint>
#include <string>

namespace korval {

// In each program folder: the data root and the list separator.
inline constexpr const char* kUserPathFileName = "UserPath.dat";

// In the data root.
inline constexpr const char* kManagerSettingsFileName = "KORVALManager.ini";
inline constexpr const char* kGroupListFileName = "GroupList.txt";
inline constexpr const char* kGroupNameFileName = "GroupName.txt";
inline constexpr const char* kLastEventFileName = "LastEvent.Txt";
// The tray manager's own command file (0 at its start, 5 at its exit).
inline constexpr const char* kManagerCommandFileName = "Cmd.Dat";
// The trap receiver's counts per group (common/formats/trap_state.h).
inline constexpr const char* kTrapStateFileName = "TrapState.json";

// The service command file in the data root and the kernel command file in a
// group folder share one name.
inline constexpr const char* kCommandFileName = "Cmdbuffer.Dat";

// In a group folder.
inline constexpr const char* kDeviceListFileName = "IPList.txt";
inline constexpr const char* kNameListFileName = "UPSNameList.txt";
inline constexpr const char* kDisplayFileName = "DisData.Dat";
// The trap receiver's poll requests to the kernel (common/formats/trap_request.h).
inline constexpr const char* kTrapPollFileName = "TrapPoll.Dat";

// In a device folder.
inline constexpr const char* kDeviceSettingsFileName = "KORVAL.ini";

// The group folder of a group port: the data root (a prefix, as it is
// written), the port in decimal and "/". Digits have no letter case, so no
// other spelling of the folder can be meant.
std::string GroupFolder(const std::string& dataRoot, uint16_t groupPort);
// The device folder of a device address: the group folder, the address as
// the device list writes it, and "/".
std::string DeviceFolder(const std::string& groupFolder, const std::string& address);

}  // namespace korval
