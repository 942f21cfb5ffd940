// Posting a command from outside the suite's own loop (korvalctl, the display
// program) into the two command files of the suite.
//
// The service command file, "Cmdbuffer.Dat" of the data root, is deleted by
// the service after each reading, and the service also deletes a file that it
// finds empty. So a missing file is created with its 8 bytes already in place:
// they are written to a temporary file in the same folder, which is then linked
// under the real name, so no reader ever sees it empty.
//
// The kernel command file, "Cmdbuffer.Dat" of a group folder, holds one command
// until the kernel takes it and clears byte 0 (within a tick). A new command is
// written only once that has happened, so a second command never overwrites a
// first one that the kernel has not seen yet. A remote command (codes 5 to 13)
// is aimed at a line index of "IPList.txt"; it names the device by address too
// (bytes 3 to 6, which the kernel leaves as they are) and is refused when that
// line no longer holds the address, so an edit of the list between the
// operator's look and the write cannot send a shutdown to another UPS.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/base/clock.h"
#include "common/formats/command_record.h"
#include "common/formats/data_root.h"

namespace korval {

// How long a kernel command waits for the kernel to take the previous one: a
// running kernel reads its file every second.
inline constexpr std::chrono::milliseconds kKernelCommandWait{3000};

// Waits for the given time; tests pass one that moves a ManualClock instead.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// The real wait (std::this_thread::sleep_for).
Sleeper RealSleeper();

// Writes code followed by seven zero bytes into the service command file of
// dataRoot (ends with "/"): at offset 0 of an existing file under its lock, or
// as a new file with the bytes in place. false with *error set when it could
// not be written.
bool PostServiceCommand(const std::string& dataRoot, uint8_t code, std::string* error);

// Writes record into the kernel command file of groupFolder (ends with "/")
// once byte 0 of the file is 0 (or the file is missing, which is then created
// with the bytes in place). Waits at most timeout, measured on
// clock.Monotonic(), sleeping through sleeper between two looks.
//
// The two reloads need no wait: a pending reload of the lists (1) already
// covers a new reload of either kind, and a new reload of the lists replaces a
// pending reload of the settings (3), which it includes; then true is returned
// with nothing or the new code written.
//
// For a remote code, deviceAddress must be the dotted IPv4 address on line
// record[1] of the group's "IPList.txt"; it is stored in bytes 3 to 6 (most
// significant first). For other codes deviceAddress is ignored and bytes 3 to 7
// are written as given. false with *error set when the command was refused or
// could not be written.
bool PostKernelCommand(const std::string& groupFolder, CommandRecord record,
                       const std::string& deviceAddress, std::chrono::milliseconds timeout,
                       const Clock& clock, const Sleeper& sleeper, std::string* error);

}  // namespace korval
