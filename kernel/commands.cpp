#include "kernel/commands.h"

#include "common/files.h"

namespace korval::kernel {

CommandRecord TakeCommandRecord(const std::string& groupDirectory) {
  // Usually there is none: the group directory unchanged since it was read
  // says so without trying to open one.
  const std::optional<std::string> path =
      files::ResolveExisting(groupDirectory, kCommandFileName);
  return path ? ConsumeCommandRecord(*path).value_or(CommandRecord{}) : CommandRecord{};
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
