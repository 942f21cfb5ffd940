// The kernel command file "Cmdbuffer.Dat" of the group directory and the
// remote UPS commands it carries. The intake runs once per tick; a remote
// command waits in PendingCommand until the send phase of the same tick.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/formats/command_record.h"
#include "common/formats/data_root.h"
#include "kernel/requests.h"

namespace korval::kernel {

struct PendingCommandState {
  uint8_t PendingCommand = 0;
  uint8_t PendingTarget = 0;
  uint8_t PendingArgument = 0;
};

// Reads the record and clears its code in the file, holding the file's lock
// from the read to the write-back. A missing or unreadable file gives zeros.
CommandRecord TakeCommandRecord(const std::string& groupDirectory);

// Bytes 3 to 6 of a remote command name its device by address, so that an
// edit of the list between the look of whoever wrote it and the kernel's read
// cannot turn it on another UPS: true when they are all zero (a writer that
// does not name the device leaves them so) or the four numbers of
// listedAddress, the target line of the device list.
bool NamesListedDevice(const CommandRecord& record, std::string_view listedAddress);

// Stores a remote command as the pending one; returns the code so that the
// caller acts on 1 and 3 itself. Other codes are ignored.
uint8_t StoreCommand(const CommandRecord& record, PendingCommandState& pending);

struct RemoteCommandPlan {
  std::optional<Datagram> datagram;  // nothing to send when empty
  bool undefined = false;            // the command defines no request at all
};

// What the pending remote command sends to a device of this kind. Code 10 with
// an argument other than 0, 1 or 2 defines no request; a device of kind 0, or
// a kind for which the command has no form, simply gets nothing.
RemoteCommandPlan PlanRemoteCommand(const PendingCommandState& pending, uint8_t kind,
                                    std::string_view community);

}  // namespace korval::kernel
