// korvalctl command and korvalctl service: the two command files. A remote
// command goes into the kernel's "Cmdbuffer.Dat" of the group (code, target
// line, argument); a service command into the "Cmdbuffer.Dat" of the data root
// (code only). Both go through the suite's command writer, which creates a
// missing file whole and never overwrites a command that the kernel has not
// taken yet.
#include <ostream>

#include "common/formats/command_record.h"
#include "common/formats/display_file.h"
#include "common/model/operator_text.h"
#include "korvalctl/context.h"
#include "korvalctl/device_lists.h"
#include "korvalctl/service_control.h"

namespace korval::ctl {
namespace {

// What ParseArgument accepts after the command name. ZeroOrOther passes the number on as typed:
// "output 7" puts 7 into the record, not 1.
enum class Argument {
  None,         // codes 5 to 8
  ZeroOrOther,  // 0 selects one request, any other value the other
  ZeroOneTwo,   // code 10: 0, 1 or 2; other values define no request
};

// Ties the word an operator types to the kernel's code and the argument rule. agentGetsNothing
// blocks nothing; RemoteCommand uses it only to print a note once the command has been posted.
struct RemoteCommandName {
  const char* name;
  uint8_t code;
  Argument argument;
  bool agentGetsNothing;  // the kernel has no agent datagram for the code
};

// A new row makes a command usable by name and by code at once. The help text is not built from
// this table and has to be extended by hand.
constexpr RemoteCommandName kRemoteCommands[] = {
    {"self-test", kRemoteSelfTest, Argument::None, false},
    {"deep-calibration", kRemoteDeepCalibration, Argument::None, true},
    {"calibration", kRemoteCalibration, Argument::None, false},
    {"abort-test", kRemoteAbortTest, Argument::None, false},
    {"shutdown", kRemoteShutdown, Argument::ZeroOrOther, false},
    {"shutdown-restore", kRemoteShutdownRestore, Argument::ZeroOneTwo, false},
    {"sleep", kRemoteSleep, Argument::ZeroOrOther, true},
    {"output", kRemoteOutput, Argument::ZeroOrOther, false},
    {"schedule", kRemoteSchedule, Argument::ZeroOrOther, false},
};

// The wait, the codes and the argument ranges are typed into this text rather than taken from
// kKernelCommandWait or the table, so a change to either has to be repeated here.
constexpr const char* kCommandHelp = R"(usage: korvalctl command GROUP DEVICE NAME [ARG]

Sends a remote command to one UPS: writes it into the kernel command file
"Cmdbuffer.Dat" of the group, and the group's kernel sends it within a second,
as an SNMP SetRequest to port 161 of a card or as an agent datagram to port 2601
of an agent. DEVICE is the device's address or its line index in "IPList.txt".
A device the kernel has not identified yet (kind "unidentified") gets nothing,
and the command is used up. The command is written only once the kernel has
taken the previous one from the file; after 3 seconds without that (is the
kernel running?) nothing is written and korvalctl fails. The record names the
device by address too, and nothing is written when that line of "IPList.txt"
no longer holds the address found.

NAME (kernel code) and ARG; what each sends to an SNMP card and to an agent:
  self-test                 (5) general systems test: upsTestId.0 :=
                            upsTestGeneralSystemsTest; agent "QVTS" 01. The
                            device is polled out of turn four seconds later
  deep-calibration          (6) deep battery calibration: upsTestId.0 :=
                            upsTestDeepBatteryCalibration; agents get nothing
  calibration               (7) battery calibration: the same SetRequest as
                            deep-calibration; agent "QVTS" 07
  abort-test                (8) aborts the running test: upsTestId.0 :=
                            upsTestAbortTestInProgress; agent "QVTS" 0A
  shutdown ARG              (9) shutdown of the UPS
                            0: control object 11; agent "QVTS" 0C 01
                            other: control object 12; agent "QVTS" 0C 02
  shutdown-restore 0|1|2    (10) shutdown with restore; no other value
                            0: control object 13; agent "QVTS" 0D 01
                            1: control object 14; agent "QVTS" 0C 02
                            2: control object 15; agent "QVTS" 0C 03
  sleep ARG                 (11) sleep of the UPS; agents get nothing
                            0: control object 16; other: control object 17
  output ARG                (12) switching of the UPS output
                            0: control object 7; agent "QVTS" 02 02
                            other: control object 8; agent "QVTS" 02 01
  schedule ARG              (13) scheduled switching of the UPS output
                            0: control object 9; agent "QVTS" 02 04
                            other: control object 10; agent "QVTS" 02 03

Control object k is 1.3.6.1.4.1.935.1.1.1.6.2.k.0 of the card, set to INTEGER 2;
which action a card or agent takes for it is the device's own. ARG is a number
0 to 255. NAME may also be given as its code.
)";

constexpr const char* kServiceHelp = R"(usage: korvalctl service ACTION

Posts a command to the service host through the service command file
"Cmdbuffer.Dat" in the data root; the service reads it within a second and
deletes it.

  stop-kernels       (1) ends every kernel
  restart-kernels    (2) ends the kernels and starts one per line of
                     "GroupList.txt"
  clean-restart      (3) as restart-kernels, and first removes the folders of
                     groups 7001 to 7128 that are no longer listed
  test-mail          (4) sends a test mail when mail is switched on
  reload-mail        (5) reads the mail switch again
)";

// A service command is a code alone; unlike a remote command it has no target and no argument.
struct ServiceAction {
  const char* name;
  uint8_t code;
};

// These rows are matched by name only, so the numbers shown in the help are not accepted in place
// of the words.
constexpr ServiceAction kServiceActions[] = {
    {"stop-kernels", kStopKernels},      {"restart-kernels", kRestartKernels},
    {"clean-restart", kCleanAndRestart}, {"test-mail", kTestMail},
    {"reload-mail", kReloadMailSwitch},
};

// Takes the name or the code in plain decimal: "12" finds output, but "012" finds nothing because
// the texts are compared. The pointer leads into the constant table and stays valid for the whole
// run; nullptr means an unknown word.
const RemoteCommandName* FindRemoteCommand(const std::string& word) {
  for (const RemoteCommandName& c : kRemoteCommands) {
    if (word == c.name || word == std::to_string(c.code))
      return &c;
  }
  return nullptr;
}

// Reads what is left of the command line by the rule of the command. An empty result means that
// the usage error is already printed. A command without an argument gives 0, which fills the
// argument byte of the record, so callers must test whether a value is present and not whether it
// is zero.
std::optional<uint8_t> ParseArgument(const Context& ctx, const RemoteCommandName& command,
                                     Args& args) {
  if (command.argument == Argument::None) {
    if (args.empty())
      return 0;
    Usage(ctx, std::string(command.name) + " takes no argument");
    return std::nullopt;
  }
  // Catches a missing argument as well as surplus words, since the group, device and name have
  // already been taken off.
  if (args.left() != 1) {
    Usage(ctx, std::string(command.name) + " needs one argument (see command --help)");
    return std::nullopt;
  }
  const std::string word = args.take();
  // The limit of 255 is what makes the cast to one byte at the end lossless.
  const auto value = ParseNumber(word, 255);
  if (!value) {
    Usage(ctx, Quoted(word) + " is not an argument of " + command.name);
    return std::nullopt;
  }
  // The kernel defines no request for other values of code 10.
  if (command.argument == Argument::ZeroOneTwo && *value > 2) {
    Usage(ctx, std::string(command.name) + " takes 0, 1 or 2");
    return std::nullopt;
  }
  return static_cast<uint8_t>(*value);
}

// What the display file says about the device's kind, so that the operator
// learns at once when the kernel will drop the command.
std::optional<uint8_t> KindFromDisplayFile(const Context& ctx, uint16_t port, size_t index) {
  const auto now = ctx.env.fileTimeNow ? ctx.env.fileTimeNow() : std::chrono::system_clock::now();
  const DisplayFile display = ReadDisplayFile(ctx.GroupFolder(port), now);
  // Without data the kind is unknown, which only suppresses the caller's note; the command is
  // posted all the same.
  if (!display.HasData())
    return std::nullopt;
  // The index is not checked here, so the caller must have made sure that it is below kMaxDevices.
  return display.records[index].DeviceKind;
}

}  // namespace

// Checks the words first and the files second, so a wrong command line gives exit status 2 before
// the group folder is looked at, and a missing folder, list or device gives 1. Only then is
// anything posted. For "command 7001 DEVICE output 0" with DEVICE found at index 3, the record
// holds code 12, target 3 and argument 0.
int RemoteCommand(const Context& ctx, Args& args) {
  if (args.WantsHelp()) {
    ctx.out() << kCommandHelp;
    return kExitOk;
  }
  // Only the lower bound is checked here; whether a fourth word is needed or allowed depends on
  // the command, so ParseArgument decides that.
  if (args.left() < 3) {
    ctx.err() << kCommandHelp;
    return kExitUsage;
  }
  // Each take removes one word, so group, device and name must be read in this order to leave just
  // the argument for ParseArgument.
  const auto port = ParseGroupWord(ctx, args.take());
  if (!port)
    return kExitUsage;
  const std::string device = args.take();
  const std::string name = args.take();
  const RemoteCommandName* command = FindRemoteCommand(name);
  if (!command) {
    return Usage(ctx, "unknown remote command \"" + Printable(name) + "\" (see command --help)");
  }
  // This tests for a missing value, not for zero: a valid argument 0 passes.
  const auto argument = ParseArgument(ctx, *command, args);
  if (!argument)
    return kExitUsage;
  if (!GroupFolderExists(ctx, *port))
    return kExitFailed;
  const auto lists = ReadListedDevices(ctx.GroupFolder(*port));
  if (!lists)
    return Failed(ctx, "cannot read the device list of group " + std::to_string(*port));
  // Maps the operator's word to a position in the list. That position serves three times below: as
  // the row of the display file, as the record's target byte and to pick the address that goes
  // with it.
  const auto index = FindListedDevice(*lists, device);
  // The kernel keeps 64 devices; the target is one byte of the record.
  if (!index || *index >= kMaxDevices) {
    // A device that is listed beyond the kernel's 64 gets the same message as one that is not
    // listed at all.
    return Failed(ctx, "no device \"" + Printable(device) + "\" in group " + std::to_string(*port));
  }
  // Read before posting but used only afterwards for the notes, so an old or missing display file
  // cannot stop a command.
  const auto kind = KindFromDisplayFile(ctx, *port, *index);
  // The index check above keeps the target within one byte. The address goes along so that a list
  // changed in the meantime does not send the command to another device.
  if (!PostKernelCommand(ctx, *port, command->code, static_cast<uint8_t>(*index), *argument,
                         lists->addresses[*index])) {
    return kExitFailed;
  }
  // The notes go to the error stream and leave the exit status at 0, because the command has been
  // written; it is the kernel that will send nothing. An unidentified device is reported first,
  // whatever the command, and an agent only for commands that have no agent datagram.
  if (kind && *kind == kKindUnidentified) {
    ctx.err() << "korvalctl: note: the kernel has not identified device " << *index
              << " yet, so it will send nothing\n";
  } else if (kind && *kind == kKindAgent && command->agentGetsNothing) {
    ctx.err() << "korvalctl: note: device " << *index << " is an agent device, which gets no "
              << command->name << " request\n";
  }
  return kExitOk;
}

// Serves two kinds of action under one word: control words go to ServiceControlCommand, while the
// names in kServiceActions become a code in the data root's command file. That is why both help
// texts are printed together.
int ServiceCommand(const Context& ctx, Args& args) {
  if (args.WantsHelp()) {
    ctx.out() << kServiceHelp << kServiceControlHelp;
    return kExitOk;
  }
  if (args.left() != 1) {
    ctx.err() << kServiceHelp << kServiceControlHelp;
    return kExitUsage;
  }
  const std::string word = args.take();
  // Control words are tried first, so a name added to both sets would never reach the command
  // file.
  if (IsServiceControlWord(word))
    return ServiceControlCommand(ctx, word);
  for (const ServiceAction& action : kServiceActions) {
    if (word != action.name)
      continue;
    // PostServiceCommand has already printed the reason for a failure, so only the exit status is
    // left to choose. Success means that the command was posted, not that the service has carried
    // it out.
    return PostServiceCommand(ctx, action.code) ? kExitOk : kExitFailed;
  }
  return Usage(ctx, "unknown service action \"" + Printable(word) + "\" (see service --help)");
}

}  // namespace korval::ctl
