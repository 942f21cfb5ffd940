// The kernel command file "Cmdbuffer.Dat" of the group directory and the
// remote UPS commands it carries. The intake runs once per tick; a remote
// command waits in PendingCommand until the send phase of the same tick.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/command_record.h"
#include "common/data_root.h"
#include "kernel/requests.h"

namespace korval::kernel {


enum CommandCode : uint8_t {
  kReloadLists = 1,
  kReloadSettings = 3,
  kFirstRemoteCommand = 5,  // also the self test, which is followed by a poll four ticks later
  kLastRemoteCommand = 13,
};

struct PendingCommandState {
  uint8_t PendingCommand = 0;
  uint8_t PendingTarget = 0;
  uint8_t PendingArgument = 0;
};

constexpr bool IsRemoteCommand(uint8_t code) {
  return code >= kFirstRemoteCommand && code <= kLastRemoteCommand;
}

// Reads the record and clears its code in the file, holding the file's lock
// from the read to the write-back. A missing or unreadable file gives zeros.
CommandRecord TakeCommandRecord(const std::string& groupDirectory);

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
