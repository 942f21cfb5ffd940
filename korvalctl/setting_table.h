// Every setting korvalctl knows, in one table: where it lives (section and
// key, "KORVALManager.ini" of the data root or root's own
// "/etc/KORVALdesk/KORVALdesk.conf"), its default, the form of its value, the
// verb and option that set it, and who must be told after a change. "settings
// show" lists them all; "settings set", "mail set", "kernel set" and "bridge
// set" check every value of a command against its form before anything is
// written, and write through the suite's one writer of the file
// (common/formats/manager_settings.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/formats/ini_file.h"
#include "korvalctl/context.h"

namespace korval::ctl {

enum class SettingFile { DataRoot, System };

enum class Form {
  Switch,         // 0 or 1
  Number,         // a whole number from min to max
  Port,           // a TCP port, 1 to 65535
  Host,           // a host name or a numeric address
  MailAddress,    // local@domain
  MailAddresses,  // addresses separated by commas, each bare or "Name <address>"
  Line,           // one line without control characters, at most 255 bytes
  Path,           // an absolute path, or empty
  LanguageName,   // letters, digits, "_" and "-"
  EventCodes,     // codes and ranges of the table of event codes, or "all"
  Community,      // the SNMP community: one line of 1 to 255 bytes, or empty
  Listen,         // numeric addresses with optional ports, or empty
  Networks,       // numeric addresses with optional /LENGTH, or empty
  Password,       // shown as set or not set; set by "settings password"
  ReadOnly,       // root's file: shown, never written
};

// What a change must be followed by, so that the key's readers take it.
enum class Notice {
  TrayAndKernels,  // [Main]: the tray manager, and service command 2
  MailKeys,        // [Email]: service command 5
  Kernels,         // [Kernel]: service command 2 (the kernels read it at start)
  Bridge,          // [Bridge]: the bridge reads it at its start
  None,
};

struct Setting {
  const char* name;  // as "settings set" and "settings show" write it
  const char* section;
  const char* key;
  const char* fallback;  // the value of a missing key, as shown
  SettingFile file;
  Form form;
  int64_t min = 0;
  int64_t max = 0;
  const char* verb = nullptr;    // "mail set", ...; nullptr: settings set only
  const char* option = nullptr;  // its option of that verb
  Notice notice = Notice::None;
};

const std::vector<Setting>& AllSettings();
// By name, without regard to letter case; nullptr when there is none.
const Setting* FindSetting(const std::string& name);

// The value to write, or a message naming the key and the form it takes.
struct CheckedValue {
  std::optional<std::string> value;
  std::string error;
};
CheckedValue CheckValue(const Setting& setting, const std::string& text);

// What "show" prints: passwords as "set" or "not set", the community as
// "(set, N characters)" unless showCommunity.
std::string ShownValue(const Setting& setting, const IniFile& ini, bool showCommunity);

using Change = std::pair<const Setting*, std::string>;  // a checked value

// Parses "--option VALUE" pairs of verb into checked changes; on the first
// wrong option or value it reports and gives nullopt (nothing is written).
std::optional<std::vector<Change>> ParseOptions(const Context& ctx, Args& args,
                                                const std::string& verb);

// Writes the changes in one rewrite of "KORVALManager.ini" ([Email] keys in
// the mail dialog's form), then posts or tells what their readers wait for.
int WriteChanges(const Context& ctx, const std::vector<Change>& changes);

// "settings show [--json] [--show-community]" and the shows of the verbs
// (only the keys of section). extra: lines that follow the keys (name and
// text; in JSON members of the document).
using ShowExtra = std::vector<std::pair<std::string, std::string>>;
int ShowSettings(const Context& ctx, Args& args, const std::string& section,
                 const std::function<ShowExtra(const IniFile&)>& extra = {});

}  // namespace korval::ctl
