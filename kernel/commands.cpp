#include "kernel/commands.h"

#include <algorithm>

#include "common/platform/files.h"
#include "common/base/ipv4.h"

namespace korval::kernel {

CommandRecord TakeCommandRecord(const std::string& groupDirectory) {
  // Usually there is none: the group directory unchanged since it was read
  // says so without trying to open one.
  const std::optional<std::string> path =
      files::ResolveExisting(groupDirectory, kCommandFileName);
  return path ? ConsumeCommandRecord(*path).value_or(CommandRecord{}) : CommandRecord{};
}

bool NamesListedDevice(const CommandRecord& record, std::string_view listedAddress) {
  const auto named = record.begin() + 3;
  if (std::all_of(named, named + 4, [](uint8_t byte) { return byte == 0; }))
    return true;
  const auto listed = IPv4Bytes(listedAddress);
  return listed && std::equal(listed->begin(), listed->end(), named);
}

uint8_t StoreCommand(const CommandRecord& record, PendingCommandState& pending) {
  const uint8_t code = record[0];
  if (IsRemoteCommand(code)) {
    pending.PendingTarget = record[1];
    pending.PendingCommand = code;
    // Codes 5, 7 and 8 take no argument and leave the last one in place.
    if (code == 6 || code >= 9)
      pending.PendingArgument = record[2];
  }
  return code;
}

RemoteCommandPlan PlanRemoteCommand(const PendingCommandState& pending, uint8_t kind,
                                    std::string_view community) {
  RemoteCommandPlan plan;
  if (pending.PendingCommand == 10 && pending.PendingArgument > 2) {
    plan.undefined = true;
    return plan;
  }
  plan.datagram = RemoteCommand(pending.PendingCommand, pending.PendingArgument, kind, community);
  return plan;
}

}  // namespace korval::kernel
