// korvalctl groups: "GroupList.txt", edited whole so that its lines keep CR LF.
#include "korvalctl/groups.h"

#include <algorithm>
#include <ostream>

#include <nlohmann/json.hpp>

#include "common/formats/command_record.h"
#include "common/formats/data_root.h"
#include "common/platform/files.h"
#include "common/model/operator_text.h"
#include "korvalctl/context.h"

namespace korval::ctl {
namespace {

// Lists the group ports and edits them, and supplies the group list to other subcommands.
// GroupsCommand reads the whole file through ReadGroupLines, changes the lines in memory and
// writes them all back, which leaves lines it does not understand in place. GroupPortOfLine
// decides what a line means, so the listing and the edits judge it alike. After a successful write
// AfterListChange either posts the restart command or says that one is needed; the write has to
// come first, as the restarted kernels are started from the file.
constexpr const char* kGroupsHelp = R"(usage: korvalctl groups list [--json]
       korvalctl groups add PORT [--restart]
       korvalctl groups remove PORT [--restart]

"GroupList.txt" in the data root names the groups: one group port (1 to 65535)
per line, which is the UDP port of that group's kernel and the name of its
folder. The service host starts one kernel per line at its start and at
"korvalctl service restart-kernels" (service command 2), not before: a group
added gets its kernel, and a group removed loses it, only then.

  list      the lines, with what the service makes of each (--json: as JSON)
  add       appends a port that is not listed yet
  remove    removes the port's lines (the group folder stays until the
            service's clean-up, "korvalctl service clean-restart")
  --restart then posts service command 2 itself, so that the service
            restarts the kernels within a second
)";

// A line that holds a number, as opposed to one read as 7000 for want of it.
bool HasDigits(const std::string& line) {
  return line.find_first_of("0123456789") != std::string::npos;
}

// Sets path before any return, so the caller can write to it even when there is no file yet. A
// missing file gives an empty list, to which add appends its first line. An unreadable one gives
// nullopt and must stop the caller: writing back an empty list in its place would lose the
// existing lines.
std::optional<std::vector<std::string>> ReadGroupLines(const Context& ctx, std::string& path) {
  path = files::Resolve(ctx.dataRoot, kGroupListFileName);
  if (!files::Exists(path))
    return std::vector<std::string>{};
  auto lines = files::ReadLines(path);
  if (!lines)
    ctx.err() << "korvalctl: cannot read " << path << "\n";
  return lines;
}

// The lines of "GroupList.txt" as JSON: each line as written, the port the
// service reads it as (null: skipped).
std::string GroupsJson(const std::vector<std::string>& lines) {
  // The ordered variant keeps the keys in the order written here; the default json type would sort
  // them by name.
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  for (const std::string& line : lines) {
    const auto port = GroupPortOfLine(line);
    // A default-constructed value is JSON null, which marks a skipped line. asWritten is true just
    // when the text equals the port's plain decimal form, so a line with anything else around the
    // number gets false.
    groups.push_back({{"line", line},
                      {"port", port ? nlohmann::ordered_json(*port) : nlohmann::ordered_json()},
                      {"asWritten", port && line == std::to_string(*port)}});
  }
  const nlohmann::ordered_json doc = {{"groups", std::move(groups)}};
  // Writes compact output on one line. The replace handler puts U+FFFD for bytes that are not
  // valid UTF-8; the default handler would throw on such a line.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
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
    const bool json = args.left() == 1 && args.peek() == "--json";
    if (!args.empty() && !json)
      return Usage(ctx, "usage: groups list [--json]");
    auto lines = ReadGroupLines(ctx, path);
    if (!lines)
      return kExitFailed;
    if (json) {
      ctx.out() << GroupsJson(*lines);
      return kExitOk;
    }
    for (const std::string& line : *lines) {
      const auto port = GroupPortOfLine(line);
      // Within 80 columns with the longest note.
      ctx.out() << CutToWidth(Printable(line), 48);
      if (!port) {
        // The notes show where the service's reading differs from the text: no port at all, or a
        // port whose decimal form is not the line itself. A plainly written port gets no note.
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
  bool restart = false;
  std::vector<std::string> words;
  // Accepts --restart before or after the port. Any other word is collected, so a misspelt option
  // makes two words and fails the count below before the file is touched.
  while (!args.empty()) {
    const std::string word = args.take();
    if (word == "--restart")
      restart = true;
    else
      words.push_back(word);
  }
  if (words.size() != 1)
    return Usage(ctx, "usage: groups " + action + " PORT [--restart]");
  const auto port = ParseGroupWord(ctx, words[0]);
  if (!port)
    return kExitUsage;
  auto lines = ReadGroupLines(ctx, path);
  if (!lines)
    return kExitFailed;
  // Used for removal alone. A line without digits is read as 7000, yet "remove 7000" leaves it in
  // place, since it does not name that port.
  const auto matches = [&](const std::string& line) {
    return HasDigits(line) && GroupPortOfLine(line) == *port;
  };
  if (action == "add") {
    // Leaves out the digit check on purpose of the comparison: a line without digits already
    // counts as 7000, so adding 7000 would list that port twice. A skipped line has no port and
    // equals none.
    if (std::any_of(lines->begin(), lines->end(),
                    [&](const std::string& line) { return GroupPortOfLine(line) == *port; })) {
      return Usage(ctx, "group " + std::to_string(*port) + " is already listed");
    }
    lines->push_back(std::to_string(*port));
  } else {
    // Takes out every matching line, duplicates too: removing 7000 from 7000, 7001, 7000 leaves
    // 7001. remove_if just moves the kept lines forward, so the erase below is needed to shorten
    // the list.
    const auto removed = std::remove_if(lines->begin(), lines->end(), matches);
    if (removed == lines->end()) {
      return Failed(ctx, "group " + std::to_string(*port) + " is not listed");
    }
    lines->erase(removed, lines->end());
  }
  if (!files::WriteLines(path, *lines))
    return Failed(ctx, "cannot write " + path);
  const std::string group = "group " + std::to_string(*port);
  ctx.out() << (action == "add" ? "added " : "removed ") << group << "\n";
  return AfterListChange(ctx, restart,
                         action == "add" ? "the service starts its kernel"
                                         : "its kernel runs on until the service restarts the kernels");
}

// Call it after the change has been written. If posting the command fails, the exit status reports
// failure although the changed list stays on disk.
int AfterListChange(const Context& ctx, bool restart, const std::string& what) {
  if (!restart) {
    ctx.out() << "takes effect at \"korvalctl service restart-kernels\" (or give --restart): "
              << what << " then\n";
    return kExitOk;
  }
  if (!PostServiceCommand(ctx, kRestartKernels))
    return kExitFailed;
  ctx.out() << "posted service command 2: the service restarts the kernels within a second\n";
  return kExitOk;
}

// A given group is returned without a look at the list, so callers must not take the result as
// proof that it is listed. JournalEvents passes nullopt for that reason and searches the result
// itself.
std::optional<std::vector<uint16_t>> GroupsToWorkOn(const Context& ctx,
                                                    std::optional<uint16_t> onlyGroup) {
  if (onlyGroup)
    return std::vector<uint16_t>{*onlyGroup};
  const std::string path = files::Resolve(ctx.dataRoot, kGroupListFileName);
  if (!files::Exists(path))
    return std::vector<uint16_t>{};
  const auto lines = files::ReadLines(path);
  if (!lines) {
    // Called for its message; the exit status it returns is dropped, as callers turn the nullopt
    // into their own.
    Failed(ctx, "cannot read " + path);
    return std::nullopt;
  }
  return ListedGroups(*lines);
}

}  // namespace korval::ctl
