// korvalctl groups: "GroupList.txt", edited whole so that its lines keep CR LF.
#include "korvalctl/groups.h"

#include <algorithm>
#include <ostream>

#include "common/formats/data_root.h"
#include "common/platform/files.h"
#include "common/model/operator_text.h"
#include "korvalctl/context.h"

namespace korval::ctl {
namespace {

constexpr const char* kGroupsHelp = R"(usage: korvalctl groups list
       korvalctl groups add PORT
       korvalctl groups remove PORT

"GroupList.txt" in the data root names the groups: one group port (1 to 65535)
per line, which is the UDP port of that group's kernel and the name of its
folder. The service host starts one kernel per line; after a change,
"korvalctl service restart-kernels" makes it start them again.

  list      the lines, with what the service makes of each
  add       appends a port that is not listed yet
  remove    removes the port's lines (the group folder stays until the
            service's clean-up, "korvalctl service clean-restart")
)";

// A line that holds a number, as opposed to one read as 7000 for want of it.
bool HasDigits(const std::string& line) {
  return line.find_first_of("0123456789") != std::string::npos;
}

std::optional<std::vector<std::string>> ReadGroupLines(const Context& ctx, std::string& path) {
  path = files::Resolve(ctx.dataRoot, kGroupListFileName);
  if (!files::Exists(path))
    return std::vector<std::string>{};
  auto lines = files::ReadLines(path);
  if (!lines)
    ctx.err() << "korvalctl: cannot read " << path << "\n";
  return lines;
}

}  // namespace

int GroupsCommand(const Context& ctx, Args& args) {
  if (args.WantsHelp()) {
    ctx.out() << kGroupsHelp;
    return kExitOk;
  }
  if (args.empty()) {
    ctx.err() << kGroupsHelp;
    return kExitUsage;
  }
  const std::string action = args.take();
  std::string path;
  if (action == "list") {
    if (!args.empty())
      return Usage(ctx, "usage: groups list");
    auto lines = ReadGroupLines(ctx, path);
    if (!lines)
      return kExitFailed;
    for (const std::string& line : *lines) {
      const auto port = GroupPortOfLine(line);
      ctx.out() << Printable(line);
      if (!port) {
        ctx.out() << "  (skipped by the service)";
      } else if (line != std::to_string(*port)) {
        ctx.out() << "  (read by the service as " << *port << ")";
      }
      ctx.out() << "\n";
    }
    return kExitOk;
  }
  if (action != "add" && action != "remove") {
    return Usage(ctx, "unknown groups action \"" + Printable(action) + "\" (see groups --help)");
  }
  if (args.left() != 1)
    return Usage(ctx, "usage: groups " + action + " PORT");
  const auto port = ParseGroupWord(ctx, args.take());
  if (!port)
    return kExitUsage;
  auto lines = ReadGroupLines(ctx, path);
  if (!lines)
    return kExitFailed;
  const auto matches = [&](const std::string& line) {
    return HasDigits(line) && GroupPortOfLine(line) == *port;
  };
  if (action == "add") {
    if (std::any_of(lines->begin(), lines->end(),
                    [&](const std::string& line) { return GroupPortOfLine(line) == *port; })) {
      return Usage(ctx, "group " + std::to_string(*port) + " is already listed");
    }
    lines->push_back(std::to_string(*port));
  } else {
    const auto removed = std::remove_if(lines->begin(), lines->end(), matches);
    if (removed == lines->end()) {
      return Usage(ctx, "group " + std::to_string(*port) + " is not listed");
    }
    lines->erase(removed, lines->end());
  }
  if (!files::WriteLines(path, *lines))
    return Failed(ctx, "cannot write " + path);
  return kExitOk;
}

std::optional<std::vector<uint16_t>> GroupsToWorkOn(const Context& ctx,
                                                    std::optional<uint16_t> onlyGroup) {
  if (onlyGroup)
    return std::vector<uint16_t>{*onlyGroup};
  const std::string path = files::Resolve(ctx.dataRoot, kGroupListFileName);
  if (!files::Exists(path))
    return std::vector<uint16_t>{};
  const auto lines = files::ReadLines(path);
  if (!lines) {
    Failed(ctx, "cannot read " + path);
    return std::nullopt;
  }
  return ListedGroups(*lines);
}

}  // namespace korval::ctl
