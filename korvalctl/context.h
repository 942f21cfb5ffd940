// The state one run of korvalctl works with, shared by the subcommands.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/formats/data_root.h"
#include "korvalctl/cli.h"

namespace korval::ctl {

struct Context {
  const Environment& env;
  std::string dataRoot;       // ends with "/"
  std::string listSeparator;  // never empty
  std::ostream& out() const { return *env.out; }
  std::ostream& err() const { return *env.err; }
  std::string GroupFolder(uint16_t port) const { return korval::GroupFolder(dataRoot, port); }
};

// Arguments after the subcommand word, consumed from the front.
class Args {
 public:
  explicit Args(std::vector<std::string> words) : words_(std::move(words)) {}
  bool empty() const { return next_ >= words_.size(); }
  size_t left() const { return words_.size() - next_; }
  const std::string& peek() const { return words_[next_]; }
  std::string take() { return words_[next_++]; }
  bool WantsHelp() const {
    for (size_t i = next_; i < words_.size(); ++i) {
      if (words_[i] == "--help" || words_[i] == "-h")
        return true;
    }
    return false;
  }

 private:
  std::vector<std::string> words_;
  size_t next_ = 0;
};

// Prints "korvalctl: " + message to stderr and gives kExitUsage, so handlers
// can write: return Usage(ctx, "...").
int Usage(const Context& ctx, const std::string& message);
int Failed(const Context& ctx, const std::string& message);

// Lines of text that may be longer than width terminal columns, broken at
// blanks so that each fits; a broken line goes on indented by two blanks.
std::string FitToColumns(const std::string& text, size_t width);

// The GROUP word as a port 1..65535; reports and gives nullopt otherwise.
std::optional<uint16_t> ParseGroupWord(const Context& ctx, const std::string& word);
// Whether the group folder exists; reports when it does not.
bool GroupFolderExists(const Context& ctx, uint16_t port);
// Posts a kernel command (code, target, argument) into the group's
// "Cmdbuffer.Dat" once the kernel took the previous one; a remote command
// names its device by address as well. Reports and gives false when refused.
bool PostKernelCommand(const Context& ctx, uint16_t port, uint8_t code, uint8_t target = 0,
                       uint8_t argument = 0, const std::string& deviceAddress = "");
// Posts a service command into the "Cmdbuffer.Dat" of the data root; reports
// and gives false when it could not be written.
bool PostServiceCommand(const Context& ctx, uint8_t code);

// A line for each stored password that does not open for what is configured
// now (bound to another server, of an older form, damaged); empty when both
// are fine or absent.
std::string StoredPasswordProblems(const Context& ctx);

// One handler per subcommand word.
int StatusCommand(const Context& ctx, Args& args);
int EventsCommand(const Context& ctx, Args& args);
int DevicesCommand(const Context& ctx, Args& args);
int RemoteCommand(const Context& ctx, Args& args);
int GroupsCommand(const Context& ctx, Args& args);
int ServiceCommand(const Context& ctx, Args& args);
int SettingsCommand(const Context& ctx, Args& args);
int PruneCommand(const Context& ctx, Args& args);
int DoctorCommand(const Context& ctx, Args& args);
int MailCommand(const Context& ctx, Args& args);
int KernelCommand(const Context& ctx, Args& args);
int BridgeCommand(const Context& ctx, Args& args);

}  // namespace korval::ctl
