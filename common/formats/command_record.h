// The 8-byte command record of the suite's command files and the codes of
// byte 0: the kernel's file also uses byte 1 (target), byte 2 (argument) and
// bytes 3 to 6 (the target's address).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/platform/files.h"

namespace korval {

using CommandRecord = std::array<uint8_t, 8>;

// Byte 0 of the service command file, "Cmdbuffer.Dat" of the data root.
enum ServiceCommandCode : uint8_t {
  kStopKernels = 1,
  kRestartKernels = 2,   // ends the kernels and starts one per group again
  kCleanAndRestart = 3,  // as 2, removing the folders of unlisted groups between
  kTestMail = 4,
  kReloadMailSwitch = 5,  // [Email] Enable read again
};

// Byte 0 of a kernel command file, "Cmdbuffer.Dat" of a group folder.
enum KernelCommandCode : uint8_t {
  kReloadLists = 1,     // the device lists, and with them the device settings
  kReloadSettings = 3,  // the device settings ("KORVAL.ini" of each device)
  // Remote UPS commands: byte 1 the device number, byte 2 the argument (codes
  // 9 to 13), bytes 3 to 6 the device's address (or all zero).
  kRemoteSelfTest = 5,
  kRemoteDeepCalibration = 6,
  kRemoteCalibration = 7,
  kRemoteAbortTest = 8,
  kRemoteShutdown = 9,
  kRemoteShutdownRestore = 10,
  kRemoteSleep = 11,
  kRemoteOutput = 12,
  kRemoteSchedule = 13,
  kFirstRemoteCommand = kRemoteSelfTest,
  kLastRemoteCommand = kRemoteSchedule,
};

constexpr bool IsRemoteCommand(uint8_t code) {
  return code >= kFirstRemoteCommand && code <= kLastRemoteCommand;
}

// Byte 0 of the tray manager's "Cmd.Dat", a notice for outside programs.
enum ManagerNoticeCode : uint8_t {
  kManagerStarted = 0,
  kManagerExiting = 5,
};

// Up to 8 bytes from offset 0; missing bytes read as 0. nullopt when the file
// is missing, unreadable or stays locked.
std::optional<CommandRecord> ReadCommandRecord(const std::string& path);

// Writes the 8 bytes at offset 0 of an existing file, never creating or
// truncating it (outside programs may pass Create::IfMissing).
bool WriteCommandRecord(const std::string& path, const CommandRecord& record,
                        files::Create create = files::Create::No);

// Reads the record and, when its code is not 0, writes it back with the code
// cleared, holding one exclusive lock from the read to the write-back so that
// a writer that takes the lock never loses a command in between. Returns what
// was read; nullopt as for ReadCommandRecord.
std::optional<CommandRecord> ConsumeCommandRecord(const std::string& path);

}  // namespace korval
