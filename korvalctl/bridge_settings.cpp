// korvalctl bridge: the bridge's [Bridge] keys of "KORVALManager.ini" that a
// member may set (docs/bridge.md). The monitor login is stored with
// "settings password monitor"; the certificate, the HTTP login and the
// connection ceilings are root's own settings file, never written here: the
// limits of this file only lower them.
#include <ostream>

#include "common/model/operator_text.h"
#include "korvalctl/context.h"
#include "korvalctl/setting_table.h"

namespace korval::ctl {
namespace {

constexpr const char* kBridgeHelp = R"(usage: korvalctl bridge show [--json]
       korvalctl bridge set OPTION VALUE ...

The bridge's keys of [Bridge] in "KORVALManager.ini"; the bridge reads them
at its start. set takes one or more of these; every value is checked before
anything is written, and a wrong one writes nothing (exit status 2):
  --nut-listen LIST          addresses of the NUT listener, numeric, each with
                             an optional port (127.0.0.1:3493, [::1]:3493)
  --metrics-listen LIST      the same for /metrics (127.0.0.1:9393)
  --allowed-clients LIST     networks served (127.0.0.0/8, ::1)
  --max-line-length N        bytes of one NUT line (64 to 65536)
  --max-connections N        clients of one listener (1 to 4096)
  --max-connections-per-address N
                             clients of one user or network (1 to 4096)
  --idle-timeout N           seconds without a whole line (1 to 86400)
  --max-age N                seconds until data are stale (0 to 3600; 0 each
                             group's own)
  --site TEXT                the site label of /metrics
"" gives a list its default. The limits only lower root's ceilings in
"/etc/KORVALdesk/KORVALdesk.conf". The monitor login: korvalctl settings
password monitor USER.
)";

}  // namespace

int BridgeCommand(const Context& ctx, Args& args) {
  if (args.WantsHelp()) {
    ctx.out() << kBridgeHelp;
    return kExitOk;
  }
  if (args.empty()) {
    ctx.err() << kBridgeHelp;
    return kExitUsage;
  }
  const std::string action = args.take();
  if (action == "show")
    return ShowSettings(ctx, args, "Bridge");
  if (action == "set") {
    const auto changes = ParseOptions(ctx, args, "bridge set");
    return changes ? WriteChanges(ctx, *changes) : kExitUsage;
  }
  return Usage(ctx, "unknown bridge action " + Quoted(action) + " (see bridge --help)");
}

}  // namespace korval::ctl
