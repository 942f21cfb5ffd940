// upssim: simulated UPS devices on loopback addresses (see README.md).
#include <iostream>
#include <string>
#include <vector>

#include "tools/upssim/run.h"

namespace {

// Turns the command line into one call of the simulator's run, control or pass function and
// returns the result as the exit status. The first word picks the subcommand, TakeOptions reads
// the options after it into strings, and each branch checks what is left before it makes its call.
// Bad arguments end with status 2 before that call, and this text then goes to standard error; a
// request for help prints it to standard output with status 0.
constexpr const char* kUsage =
    "usage: upssim run --scenario FILE [--log FILE] [--control SOCKET] [--work DIR]\n"
    "                  [--trap-sink 127.X.Y.Z:PORT [--trap-version 1|2c]]\n"
    "       upssim ctl --control SOCKET DEVICE key=value [key=value ...]\n"
    "       upssim ctl --control SOCKET DEVICE show\n"
    "       upssim pass --control SOCKET --device NAME   (started by snmpd)\n"
    "       upssim --help\n"
    "\n"
    "Limits: at most 250 devices a process (start more processes for more), one\n"
    "device an address, loopback addresses (127.0.0.0/8) only; SNMP devices need\n"
    "root for port 161 and run one snmpd child each; a scenario of at most 30\n"
    "days, lines of at most 4096 bytes.\n";

int Usage() {
  std::cerr << kUsage;
  return 2;
}

// "--name value" options in front, the remaining words after them.
bool TakeOptions(const std::vector<std::string>& args, std::size_t& at,
                 std::vector<std::pair<std::string, std::string*>> known) {
  // For "run --scenario a.txt", at starts at 1 and ends at 3. The first word without leading
  // dashes ends the options, and a repeated option overwrites its earlier value.
  while (at < args.size() && args[at].starts_with("--")) {
    bool found = false;
    for (auto& [name, target] : known) {
      // An option in last place has no value to take, so it ends up not found, just like an
      // unknown name.
      if (args[at] == name && at + 1 < args.size()) {
        *target = args[at + 1];
        at += 2;
        found = true;
        break;
      }
    }
    if (!found) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    return Usage();
  }
  if (args[0] == "--help" || args[0] == "-h") {
    std::cout << kUsage;
    return 0;
  }
  std::size_t at = 1;
  if (args[0] == "run") {
    korval::upssim::RunOptions options;
    // TakeOptions must stay first in the condition, since the checks after it read what it stored.
    // Leftover words are refused, and an empty trap version stands for an option not given.
    if (!TakeOptions(args, at,
                     {{"--scenario", &options.scenario},
                      {"--log", &options.log},
                      {"--control", &options.control},
                      {"--work", &options.work},
                      {"--trap-sink", &options.trap_sink},
                      {"--trap-version", &options.trap_version}}) ||
        at != args.size() || options.scenario.empty() ||
        (options.trap_version != "" && options.trap_version != "1" && options.trap_version != "2c")) {
      return Usage();
    }
    return korval::upssim::Run(options);
  }
  if (args[0] == "ctl") {
    std::string control;
    if (!TakeOptions(args, at, {{"--control", &control}}) || control.empty() ||
        args.size() < at + 2) {
      return Usage();
    }
    const std::string& device = args[at];
    if (args.size() == at + 2 && args[at + 1] == "show") {
      return korval::upssim::Control(control, "show " + device);
    }
    std::string line = "set " + device;
    for (std::size_t i = at + 1; i < args.size(); ++i) {
      const auto eq = args[i].find('=');
      // The first '=' splits the word, so later ones stay in the value. An empty key is refused,
      // and so is a quotation mark, which would clash with the quotes added below; an empty value
      // passes.
      if (eq == std::string::npos || eq == 0 || args[i].find('"') != std::string::npos) {
        std::cerr << "upssim: expected key=value, found \"" << args[i] << "\"\n";
        return 2;
      }
      // Quoted, so that blanks and '#' in a value reach the device as they are.
      line += ' ';
      // Copies the key together with its '=', so that model=A B becomes model="A B" in the line.
      line.append(args[i], 0, eq + 1);
      line += '"';
      line.append(args[i], eq + 1);
      line += '"';
    }
    return korval::upssim::Control(control, line);
  }
  if (args[0] == "pass") {
    std::string control;
    std::string device;
    if (!TakeOptions(args, at, {{"--control", &control}, {"--device", &device}}) ||
        at != args.size() || control.empty() || device.empty()) {
      return Usage();
    }
    return korval::upssim::Pass(control, device);
  }
  return Usage();
}
