/*
 * Takes one korvalctl call from its argument list to an exit status. Run removes --root from the
 * words, answers a call for the main help, resolves the data root and hands the remaining words to
 * the handler listed for the first of them. Context carries the environment, data root and list
 * separator into that handler. The helpers that parse a group, check its folder or post a command
 * print their own error, so a handler only has to turn their result into an exit status.
 */
#include "korvalctl/cli.h"

#include <ostream>
#include <stdexcept>

#include "common/formats/command_writer.h"
#include "common/platform/files.h"
#include "common/model/operator_text.h"
#include "common/formats/userpath.h"
#include "korvalctl/context.h"
#include "korvalctl/service_control.h"

namespace korval::ctl {
namespace {

constexpr const char* kMainHelp = R"(usage: korvalctl [--root DIR] COMMAND ...

The operator's command line of the UPS monitoring suite: it shows what the
kernels report and edits what they read, in the suite's own files.

Commands:
  status [GROUP]       the device table of each group (--wide, --json, --watch)
  events               the last events of the journal, or a group's monthly log
                       (-n, --follow, --wide, --json, --group, --month)
  devices ...          list (--json), add, remove, rename devices; per-device
                       settings (set)
  command ...          send a remote command (self-test, shutdown, ...) to a UPS
  groups ...           list (--json), add, remove groups of "GroupList.txt"
  service ...          post a command to the service host (restart the
                       kernels, ...), or install, start, stop the service
  settings ...         show every setting; set one; store the passwords
  mail ...             show, set and test the mail settings
  kernel ...           show the kernels' settings; set the SNMP community
  bridge ...           show and set the bridge's settings
  prune ...            remove daily data logs and monthly event logs older than
                       a number of days (--older-than DAYS)
  doctor               check owners, groups, modes, links and stale files of the
                       whole data root (--json, --fix mends)

Options:
  --root DIR           the data root; without it: KORVAL_ROOT, else line 1 of
                       the "UserPath.dat" beside this program, else this
                       program's folder
  -h, --help           this text; "korvalctl COMMAND --help" explains a command

Exit status: 0 done; 1 the work could not be done or something was found
wrong (a file fault, a doctor finding, a service not in the state asked for,
a group or device that is not listed); 2 a wrong command line or a value
refused before anything was written.
)";

// The handler gets the words after its command, and its return value becomes the result of Run.
struct Subcommand {
  const char* word;
  int (*handler)(const Context&, Args&);
};

// Run looks words up here alone, while kMainHelp is fixed text, so a new command needs a row here
// and an entry there.
constexpr Subcommand kSubcommands[] = {
    {"status", StatusCommand},     {"events", EventsCommand}, {"devices", DevicesCommand},
    {"command", RemoteCommand},    {"groups", GroupsCommand}, {"service", ServiceCommand},
    {"settings", SettingsCommand}, {"prune", PruneCommand},     {"doctor", DoctorCommand},
    {"mail", MailCommand},         {"kernel", KernelCommand}, {"bridge", BridgeCommand},
};

}  // namespace

// Returns the exit status as well as printing, so a handler can finish with "return Usage(...)";
// Failed works the same way for exit status 1.
int Usage(const Context& ctx, const std::string& message) {
  ctx.err() << "korvalctl: " << message << "\n";
  return kExitUsage;
}

int Failed(const Context& ctx, const std::string& message) {
  ctx.err() << "korvalctl: " << message << "\n";
  return kExitFailed;
}

// Wraps each line of text on its own, measuring with DisplayWidth rather than bytes, and indents
// continuation lines by two blanks. With width 10, "alpha beta gamma" is cut at the blank at index
// 10, giving "alpha beta" and then "  gamma". A last line without a newline stays without one.
std::string FitToColumns(const std::string& text, size_t width) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    while (DisplayWidth(line) > width) {
      // The last blank at which the part before it fits.
      size_t cut = std::string::npos;
      for (size_t at = line.find(' '); at != std::string::npos; at = line.find(' ', at + 1)) {
        if (DisplayWidth(line.substr(0, at)) > width)
          break;
        // Keeps the indent of a continuation line from being chosen as the cut. Cutting at index 1
        // would put two blanks back for the two removed, and the loop would never end; a cut
        // beyond 2 shortens the line each round.
        if (at > 2)
          cut = at;
      }
      if (cut == std::string::npos)
        break;  // one word longer than the line: left as it is
      out += line.substr(0, cut) + "\n";
      line = "  " + line.substr(cut + 1);
    }
    out += line + (end == std::string::npos ? "" : "\n");
  }
  return out;
}

// An empty result means that the usage error is already printed, so the caller just returns
// kExitUsage.
std::optional<uint16_t> ParseGroupWord(const Context& ctx, const std::string& word) {
  const auto port = ParsePort(word);
  if (!port)
    Usage(ctx, Quoted(word) + " is not a group port (1 to 65535)");
  return port;
}

bool GroupFolderExists(const Context& ctx, uint16_t port) {
  if (files::IsDirectory(ctx.GroupFolder(port)))
    return true;
  ctx.err() << "korvalctl: group " << port << " has no folder " << ctx.GroupFolder(port) << "\n";
  return false;
}

// Fills the record's first three bytes and leaves the rest 0, then lets the suite's writer wait
// for a free command file. False means that the reason is already printed.
bool PostKernelCommand(const Context& ctx, uint16_t port, uint8_t code, uint8_t target,
                       uint8_t argument, const std::string& deviceAddress) {
  const CommandRecord record{code, target, argument, 0, 0, 0, 0, 0};
  // Declared outside the conditional because clock is a reference and may refer to it until the
  // function returns.
  const SystemClock systemClock;
  const Clock& clock = ctx.env.clock != nullptr ? *ctx.env.clock : systemClock;
  const Sleeper sleeper = ctx.env.sleep ? Sleeper(ctx.env.sleep) : RealSleeper();
  std::string error;
  // The korval:: qualifier names the suite's writer rather than this wrapper, which has the same
  // name.
  if (korval::PostKernelCommand(ctx.GroupFolder(port), record, deviceAddress, kKernelCommandWait,
                                clock, sleeper, &error)) {
    return true;
  }
  ctx.err() << "korvalctl: " << error << "\n";
  return false;
}

bool PostServiceCommand(const Context& ctx, uint8_t code) {
  std::string error;
  if (korval::PostServiceCommand(ctx.dataRoot, code, &error))
    return true;
  ctx.err() << "korvalctl: " << error << "\n";
  return false;
}

// Nothing in the data root is needed until a known command has been found, which is why the main
// help is answered before the root is resolved.
int Run(const std::vector<std::string>& args, const Environment& env) {
  std::optional<std::string> rootOption;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    // --root is taken out wherever it stands, also behind the command word, so handlers do not see
    // it. When it is given twice, the last one counts.
    if (args[i] == "--root") {
      if (i + 1 >= args.size()) {
        *env.err << "korvalctl: --root needs a folder\n";
        return kExitUsage;
      }
      rootOption = args[++i];
    } else if (args[i].starts_with("--root=")) {
      rootOption = args[i].substr(7);
    } else {
      rest.push_back(args[i]);
    }
  }
  // A bare call prints the help as an error with exit status 2, while a call that asks for it
  // prints to the normal output with 0. With a second word, the call is rewritten to that
  // command's own --help and runs on through the table below.
  if (rest.empty() || rest[0] == "--help" || rest[0] == "-h" || rest[0] == "help") {
    if (rest.size() >= 2) {
      // "korvalctl help status" is "korvalctl status --help".
      rest = {rest[1], "--help"};
    } else {
      *(rest.empty() ? env.err : env.out) << kMainHelp;
      return rest.empty() ? kExitUsage : kExitOk;
    }
  }

  DataRootPlaces places{.programFolder = env.programFolder};
  // The option goes before the environment, and an empty KORVAL_ROOT counts as not set. With
  // neither, givenRoot stays unset and ResolveDataRoot chooses the folder.
  if (rootOption)
    places.givenRoot = rootOption;
  else if (env.rootFromEnv && !env.rootFromEnv->empty())
    places.givenRoot = env.rootFromEnv;
  ResolvedDataRoot root = ResolveDataRoot(DataRootUser::Korvalctl, places);
  Context ctx{env, std::move(root.dataRoot), std::move(root.listSeparator)};

  const std::string word = rest[0];
  Args sub(std::vector<std::string>(rest.begin() + 1, rest.end()));
  for (const Subcommand& s : kSubcommands) {
    if (word != s.word)
      continue;
    // Help needs no data root, so it works before the suite is set up.
    const bool onlySystemd = word == "service" && sub.left() == 1 && IsServiceControlWord(sub.peek());
    // Has to come before the folder check below, which is the first access to the data root here.
    // No message is printed, since dropRoot has given its reason itself.
    if (!sub.WantsHelp() && !onlySystemd && env.dropRoot && !env.dropRoot(ctx.dataRoot))
      return kExitFailed;
    if (!sub.WantsHelp() && !files::IsDirectory(ctx.dataRoot)) {
      return Failed(ctx,
                    "the data root " + ctx.dataRoot + " is not a folder (give it with --root DIR)");
    }
    // An exception derived from std::exception that leaves a handler becomes a printed error and
    // exit status 1 instead of ending the process through std::terminate.
    try {
      return s.handler(ctx, sub);
    } catch (const std::exception& e) {
      return Failed(ctx, e.what());
    }
  }
  return Usage(ctx, "unknown command \"" + word + "\" (see korvalctl --help)");
}

}  // namespace korval::ctl
