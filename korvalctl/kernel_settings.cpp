// korvalctl kernel: the kernels' settings. The SNMP community is the one
// [Kernel] key of "KORVALManager.ini" in the data root; what switches a
// protection off (learning devices, the agent port check, the listening
// address) lives in root's own "/etc/KORVALdesk/KORVALdesk.conf", which is
// shown here and never written.
#include <ostream>

#include "common/model/operator_text.h"
#include "korvalctl/context.h"
#include "korvalctl/setting_table.h"

namespace korval::ctl {
namespace {

constexpr const char* kKernelHelp = R"HELP(usage: korvalctl kernel show [--json] [--show-community]
       korvalctl kernel set --community TEXT

show lists the kernels' settings: [Kernel] Community of "KORVALManager.ini"
(as "(set, N characters)" unless --show-community is given) and, read only,
the [Kernel] keys of root's "/etc/KORVALdesk/KORVALdesk.conf" (LearnDevices,
AgentPortCheck, ListenAddress), which korvalctl never writes.

set --community writes the SNMP community of every request to a card (one
line of at most 255 bytes; "" for "public"); then service command 2 restarts
the kernels, which read it at their start.
)HELP";

}  // namespace

int KernelCommand(const Context& ctx, Args& args) {
  if (args.WantsHelp()) {
    ctx.out() << kKernelHelp;
    return kExitOk;
  }
  if (args.empty()) {
    ctx.err() << kKernelHelp;
    return kExitUsage;
  }
  const std::string action = args.take();
  if (action == "show")
    return ShowSettings(ctx, args, "Kernel");
  if (action == "set") {
    const auto changes = ParseOptions(ctx, args, "kernel set");
    return changes ? WriteChanges(ctx, *changes) : kExitUsage;
  }
  return Usage(ctx, "unknown kernel action " + Quoted(action) + " (see kernel --help)");
}

}  // namespace korval::ctl
