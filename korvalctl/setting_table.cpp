/*
 * Holds one table of the settings korvalctl knows and drives checking, writing and showing from
 * it. Option words go through ParseOptions, which finds the row and has CheckValue turn the text
 * into the form to be stored. WriteChanges then applies the changes in one rewrite of the manager
 * settings file, prints what was set and passes the word on to the programs concerned.
 * ShowSettings reads the same rows back, from the data root's file or from root's own. A Change
 * points at its row, so the table stays constant while the program runs.
 */
#include "korvalctl/setting_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "common/base/ipv4.h"
#include "common/formats/command_record.h"
#include "common/formats/data_root.h"
#include "common/formats/mail_keys.h"
#include "common/formats/manager_settings.h"
#include "common/formats/system_settings.h"
#include "common/model/event_codes.h"
#include "common/model/event_selection.h"
#include "common/model/operator_text.h"
#include "common/platform/files.h"
#include "common/platform/secret.h"
#include "common/platform/session_bus.h"

namespace korval::ctl {
namespace {

using F = Form;
using N = Notice;
constexpr SettingFile kRoot = SettingFile::DataRoot;
constexpr SettingFile kSystem = SettingFile::System;

// A row gives name, section, key, default, file, form, lowest and highest value, the command and
// option that set it, and who must hear of a change. The bounds count only for Number and Port.
// Rows of one file stand together, since ShowSettings prints a heading whenever the file changes
// from one row to the next. A pair of command and option must be unique, since ParseOptions keeps
// the last match.
const std::vector<Setting> kSettings = {
    {"DefLang", "Main", "DefLang", "", kRoot, F::LanguageName, 0, 0, "settings set", nullptr,
     N::TrayAndKernels},
    {"Language", "Main", "Language", "0", kRoot, F::Number, 0, 0x7FFFFFFF, "settings set", nullptr,
     N::TrayAndKernels},
    {"PopMsg", "Main", "PopMsg", "0", kRoot, F::Number, 0, 0x7FFFFFFF, "settings set", nullptr,
     N::TrayAndKernels},
    {"PopTime", "Main", "PopTime", "10", kRoot, F::Number, 0, 0x7FFFFFFF, "settings set", nullptr,
     N::TrayAndKernels},
    {"Email.Enable", "Email", "Enable", "0", kRoot, F::Switch, 0, 1, "mail set", "--enable",
     N::MailKeys},
    {"Email.SMTP", "Email", "SMTP", "", kRoot, F::Host, 0, 0, "mail set", "--smtp", N::MailKeys},
    {"Email.Port", "Email", "Port", "25", kRoot, F::Port, 1, 65535, "mail set", "--port",
     N::MailKeys},
    {"Email.UsePasd", "Email", "UsePasd", "0", kRoot, F::Switch, 0, 1, "mail set", "--use-pasd",
     N::MailKeys},
    {"Email.UserName", "Email", "UserName", "", kRoot, F::Line, 0, 0, "mail set", "--user-name",
     N::MailKeys},
    {"Email.Password", "Email", "Password", "", kRoot, F::Password, 0, 0, "settings password mail",
     nullptr, N::None},
    {"Email.Sender", "Email", "Sender", "", kRoot, F::MailAddress, 0, 0, "mail set", "--sender",
     N::MailKeys},
    {"Email.SendTo", "Email", "SendTo", "", kRoot, F::MailAddresses, 0, 0, "mail set", "--send-to",
     N::MailKeys},
    {"Email.TableFormat", "Email", "TableFormat", "0", kRoot, F::Switch, 0, 1, "mail set",
     "--table-format", N::MailKeys},
    {"Email.CAFile", "Email", "CAFile", "", kRoot, F::Path, 0, 0, "mail set", "--ca-file",
     N::MailKeys},
    {"Email.Events", "Email", kEventsKey, "", kRoot, F::EventCodes, 0, 0, "mail set", "--events",
     N::MailKeys},
    {"Email.DigestSeconds", "Email", kDigestSecondsKey, "10", kRoot, F::Number, 0, 3600, "mail set",
     "--digest-seconds", N::MailKeys},
    {"Email.RepeatMinutes", "Email", kRepeatMinutesKey, "60", kRoot, F::Number, 0, 10080,
     "mail set", "--repeat-minutes", N::MailKeys},
    {"Kernel.Community", "Kernel", "Community", "public", kRoot, F::Community, 0, 0, "kernel set",
     "--community", N::Kernels},
    {"Bridge.NutListen", "Bridge", "NutListen", "127.0.0.1:3493", kRoot, F::Listen, 0, 0,
     "bridge set", "--nut-listen", N::Bridge},
    {"Bridge.MetricsListen", "Bridge", "MetricsListen", "127.0.0.1:9393", kRoot, F::Listen, 0, 0,
     "bridge set", "--metrics-listen", N::Bridge},
    {"Bridge.AllowedClients", "Bridge", "AllowedClients", "127.0.0.0/8, ::1", kRoot, F::Networks, 0,
     0, "bridge set", "--allowed-clients", N::Bridge},
    {"Bridge.MonitorUser", "Bridge", "MonitorUser", "", kRoot, F::Line, 0, 0,
     "settings password monitor", nullptr, N::None},
    {"Bridge.MonitorPassword", "Bridge", "MonitorPassword", "", kRoot, F::Password, 0, 0,
     "settings password monitor", nullptr, N::None},
    {"Bridge.MaxLineLength", "Bridge", "MaxLineLength", "512", kRoot, F::Number, 64, 65536,
     "bridge set", "--max-line-length", N::Bridge},
    {"Bridge.MaxConnections", "Bridge", "MaxConnections", "256", kRoot, F::Number, 1, 4096,
     "bridge set", "--max-connections", N::Bridge},
    {"Bridge.MaxConnectionsPerAddress", "Bridge", "MaxConnectionsPerAddress", "32", kRoot,
     F::Number, 1, 4096, "bridge set", "--max-connections-per-address", N::Bridge},
    {"Bridge.IdleTimeout", "Bridge", "IdleTimeout", "300", kRoot, F::Number, 1, 86400, "bridge set",
     "--idle-timeout", N::Bridge},
    {"Bridge.MaxAge", "Bridge", "MaxAge", "0", kRoot, F::Number, 0, 3600, "bridge set", "--max-age",
     N::Bridge},
    {"Bridge.Site", "Bridge", "Site", "", kRoot, F::Line, 0, 0, "bridge set", "--site", N::Bridge},
    // Root's own file: shown, never written.
    {"Kernel.LearnDevices", "Kernel", "LearnDevices", "0", kSystem, F::ReadOnly},
    {"Kernel.AgentPortCheck", "Kernel", "AgentPortCheck", "1", kSystem, F::ReadOnly},
    {"Kernel.ListenAddress", "Kernel", "ListenAddress", "", kSystem, F::ReadOnly},
};

// Serves both to find the tray manager on the session bus and to address the call to it.
constexpr const char* kTrayWindowClass = "TnKORVALdeskforWindows";

// Lets FindSetting accept "email.smtp" for Email.SMTP. The sizes are compared first because
// std::equal reads as many characters from b as a has.
bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, and a plain char above
           // 0x7F can be negative, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool HasControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool c1 =
        byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (byte < 0x20 || byte == 0x7F || c1)
      return true;
  }
  return false;
}

// The limit counts bytes, not characters: a letter that UTF-8 writes in two bytes uses two of the
// 255. Empty text passes, so that a setting can be cleared.
bool IsLine(std::string_view text) {
  return text.size() <= 255 && !HasControl(text);
}

// inet_pton returns 1 only for a complete address of the family asked for, and 16 bytes are enough
// for the longer one, IPv6. A port, a prefix length or brackets make it fail, so callers cut those
// off first.
bool IsNumericAddress(const std::string& text) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// A DNS name as RFC 1123 writes it: labels of letters, digits and "-", not
// at either end of a label.
bool IsHostName(std::string_view text) {
  if (text.empty() || text.size() > 253)
    return false;
  size_t start = 0;
  // The test is <= so that the empty label after a trailing dot is still seen: for "a.org." the
  // third round starts at 6, which is the size, and refuses the name.
  while (start <= text.size()) {
    size_t end = text.find('.', start);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view label = text.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
        return false;
    }
    // After the last label, end is the size, so start becomes size + 1 and the loop stops.
    start = end + 1;
  }
  return true;
}

// A dotted IPv4 address already passes as four labels of digits; the numeric test adds IPv6, whose
// colons no label may hold. Empty text fails both tests.
bool IsHost(const std::string& text) {
  return IsHostName(text) || IsNumericAddress(text);
}

// local@domain: no blank, control character, angle bracket or comma (the
// mail refuses those, so that no setting adds a header line).
bool IsMailAddress(std::string_view text) {
  // The last "@" divides the address, so an earlier one stays in the local part. With nothing
  // after it the domain is empty, which IsHostName refuses below.
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at == 0 || text.size() > 254)
    return false;
  for (char c : text.substr(0, at)) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes above 0x7F pass, so UTF-8 letters are accepted in the local part.
    if (byte <= 0x20 || byte == 0x7F || c == '<' || c == '>' || c == ',' || c == '"')
      return false;
  }
  const std::string domain(text.substr(at + 1));
  if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']')
    return IsNumericAddress(domain.substr(1, domain.size() - 2));
  return IsHostName(domain);
}

// The result is a view into the caller's text and must not outlive it.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Each entry bare or "Display Name <address>".
bool IsMailAddressList(std::string_view text) {
  // The whole text is searched for controls first, because a display name is tested below only for
  // quotes.
  if (Trim(text).empty() || HasControl(text))
    return false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view entry = Trim(text.substr(start, end - start));
    start = end + 1;
    const size_t open = entry.find('<');
    if (open == std::string_view::npos) {
      if (!IsMailAddress(entry))
        return false;
      continue;
    }
    if (entry.back() != '>' || entry.find('>') != entry.size() - 1 ||
        entry.substr(0, open).find('"') != std::string_view::npos ||
        !IsMailAddress(entry.substr(open + 1, entry.size() - open - 2)))
      return false;
  }
  return true;
}

// Each entry of a list separated by ",", ";" or blanks passes check.
template <typename Check>
bool EachEntry(std::string_view text, Check check) {
  size_t start = 0;
  bool any = false;
  while (start <= text.size()) {
    size_t end = text.find_first_of(",; \t", start);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string entry(text.substr(start, end - start));
    start = end + 1;
    if (entry.empty())
      continue;
    if (!check(entry))
      return false;
    any = true;
  }
  // False for a text made of separators alone. Checked accepts a wholly empty text before it gets
  // here, as the choice of the default.
  return any;
}

// Zero passes here, unlike in the Port form, whose row starts at 1.
bool IsPortText(std::string_view text) {
  return !text.empty() && ParseNumber(text, 65535).has_value();
}

// ADDRESS, ADDRESS:PORT or [IPV6]:PORT, numeric (port 0: the system picks).
bool IsListenEntry(const std::string& entry) {
  // Brackets are handled first, so that the colons inside them are not taken for the one before
  // the port. In "[::1]:3493" close is 4, the address is "::1" and the rest ":3493"; only a port
  // may follow the bracket.
  if (entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string::npos || !IsNumericAddress(entry.substr(1, close - 1)))
      return false;
    const std::string rest = entry.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && IsPortText(std::string_view(rest).substr(1)));
  }
  const size_t colon = entry.find(':');
  if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos)
    return IsDottedIPv4(entry.substr(0, colon)) && IsPortText(entry.substr(colon + 1));
  return IsNumericAddress(entry);
}

bool IsNetworkEntry(const std::string& entry) {
  const size_t slash = entry.find('/');
  // Without a slash the length is npos, which takes the whole entry.
  const std::string address = entry.substr(0, slash);
  if (!IsNumericAddress(address))
    return false;
  if (slash == std::string::npos)
    return true;
  const uint32_t full = address.find(':') == std::string::npos ? 32 : 128;
  return ParseNumber(std::string_view(entry).substr(slash + 1), full).has_value();
}

// Each text completes a sentence such as "Email.Port takes ..., not ...", so it is a phrase
// without a full stop. It has to state the rule that Checked applies to the same form: change the
// two switches together.
std::string FormText(const Setting& s) {
  switch (s.form) {
    case F::Switch:
      return "0 or 1";
    case F::Number:
      return "a whole number from " + std::to_string(s.min) + " to " + std::to_string(s.max);
    case F::Port:
      return "a TCP port from 1 to 65535";
    case F::Host:
      return "a host name (such as smtp.example.org) or a numeric address";
    case F::MailAddress:
      return "an e-mail address (ups@example.org)";
    case F::MailAddresses:
      return "e-mail addresses separated by commas, each bare or as \"Name <address>\"";
    case F::Line:
      return "one line of at most 255 bytes without control characters";
    case F::Path:
      return "an absolute path (/etc/ssl/private-ca.pem), or \"\" for the system's roots";
    case F::LanguageName:
      return "a language name of letters, digits, \"_\" and \"-\"";
    case F::EventCodes:
      return "event codes " + EventCodesText() + " and ranges (\"1-7,20\"), or all";
    case F::Community:
      return "one line of at most 255 bytes without control characters (\"\": public)";
    case F::Listen:
      return "numeric addresses with optional ports, separated by commas (127.0.0.1:3493, "
             "[::1]:3493), or \"\" for the default";
    case F::Networks:
      return "numeric addresses with optional /LENGTH, separated by commas (10.0.0.0/8, ::1), "
             "or \"\" for the default";
    case F::Password:
      return "a password, from standard input of korvalctl " + std::string(s.verb);
    case F::ReadOnly:
      return "a key of root's " + std::string(kSystemSettingsPath) +
             ", which korvalctl never writes";
  }
  return {};
}

// Gives the text to store, or nullopt when the form does not allow it. Numbers and event codes
// come back rewritten in one uniform way, the other forms unchanged. Empty text passes for Line,
// Community, Path, LanguageName, Listen and Networks; switches, hosts and mail addresses refuse
// it.
std::optional<std::string> Checked(const Setting& s, const std::string& text) {
  switch (s.form) {
    case F::Switch:
      if (text == "0" || text == "1")
        return text;
      return std::nullopt;
    case F::Number:
    case F::Port: {
      // ParseNumber is given the upper bound and the lower one is tested here: 0 for Email.Port is
      // parsed and then refused.
      const auto number = ParseNumber(text, uint32_t(s.max));
      if (!number || *number < s.min)
        return std::nullopt;
      return std::to_string(*number);
    }
    case F::Host:
      return IsHost(text) ? std::optional(text) : std::nullopt;
    case F::MailAddress:
      return IsMailAddress(text) ? std::optional(text) : std::nullopt;
    case F::MailAddresses:
      return IsMailAddressList(text) ? std::optional(text) : std::nullopt;
    case F::Line:
    case F::Community:
      return IsLine(text) ? std::optional(text) : std::nullopt;
    case F::Path:
      return text.empty() || (text.front() == '/' && IsLine(text)) ? std::optional(text)
                                                                   : std::nullopt;
    case F::LanguageName: {
      const bool ok = text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
                        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
                      });
      return ok ? std::optional(text) : std::nullopt;
    }
    case F::EventCodes: {
      const auto codes = ParseEventCodes(text);
      return codes ? std::optional(FormatEventCodes(*codes)) : std::nullopt;
    }
    case F::Listen:
      return text.empty() || (!HasControl(text) && EachEntry(text, IsListenEntry))
                 ? std::optional(text)
                 : std::nullopt;
    case F::Networks:
      return text.empty() || (!HasControl(text) && EachEntry(text, IsNetworkEntry))
                 ? std::optional(text)
                 : std::nullopt;
    case F::Password:
    case F::ReadOnly:
      // CheckValue answers both forms before it calls this function; nullopt makes sure that no
      // text is accepted for them on this path either.
      return std::nullopt;
  }
  return std::nullopt;
}

std::string FileName(const Setting& s) {
  return s.file == kSystem ? std::string(kSystemSettingsPath)
                           : std::string(kManagerSettingsFileName);
}

// Gives, for example, "mail set --smtp", "settings set PopTime" or "settings password mail". The
// null test has to come first, because the other results are built from verb.
std::string VerbText(const Setting& s) {
  if (s.verb == nullptr)
    return "(read only)";
  if (s.option == nullptr)
    return std::string(s.verb) +
           (std::string_view(s.verb) == "settings set" ? std::string(" ") + s.name : "");
  return std::string(s.verb) + " " + s.option;
}

// Having nobody to tell counts as success, so that Notify prints its note only when a call was
// tried and failed.
bool TellTrayManager(std::string* error) {
  // No session bus, or no tray manager on it: nobody to tell.
  if (!platform::WindowClassOwned(kTrayWindowClass))
    return true;
  return platform::CallWindowMethod(kTrayWindowClass, "SettingsChanged", error);
}

// [Email]: the record and the rules as the mail dialog writes them, with the
// changes applied; then any key beyond them (CAFile).
void WriteEmail(IniFile& ini, const std::vector<Change>& changes) {
  // Record and rules are read in full, changed and written back in full, so that mail keys which
  // the command does not name keep their values.
  EmailRecord record = ReadEmailRecord(ini);
  MailRules rules;
  const std::string events = ini.GetString(kEmailSection, kEventsKey);
  // When the stored text does not parse, the events that MailRules starts with remain.
  if (const auto codes = ParseEventCodes(events))
    rules.events = FormatEventCodes(*codes);
  rules.digestSeconds = ini.GetInt(kEmailSection, kDigestSecondsKey, kDefaultDigestSeconds);
  rules.repeatMinutes = ini.GetInt(kEmailSection, kRepeatMinutesKey, kDefaultRepeatMinutes);
  std::vector<Change> others;
  for (const auto& [setting, value] : changes) {
    // The section is not compared, so this relies on no other section of the table using one of
    // these key names. A key that belongs to neither record nor rules goes to others and is
    // written under its own section.
    const std::string_view key = setting->key;
    // std::stoll throws on text that is no number, so the values must have passed CheckValue. As a
    // lambda it runs only in the branches for numeric keys, never on a name or an address.
    const auto number = [&value] { return std::stoll(value); };
    if (key == "Enable")
      record.Enable = uint8_t(number());
    else if (key == "SMTP")
      record.SMTP = value;
    else if (key == "Port")
      record.Port = int32_t(number());
    else if (key == "UsePasd")
      record.UsePasd = uint8_t(number());
    else if (key == "UserName")
      record.UserName = value;
    else if (key == "Sender")
      record.Sender = value;
    else if (key == "SendTo")
      record.SendTo = value;
    else if (key == "TableFormat")
      record.TableFormat = uint8_t(number());
    else if (key == kEventsKey)
      rules.events = value;
    else if (key == kDigestSecondsKey)
      rules.digestSeconds = number();
    else if (key == kRepeatMinutesKey)
      rules.repeatMinutes = number();
    else
      others.push_back({setting, value});
  }
  WriteEmailRecord(ini, record);
  WriteMailRules(ini, rules);
  for (const auto& [setting, value] : others)
    ini.SetString(setting->section, setting->key, value);
}

// Whether the mail password's binding (server, port, user name, CA file)
// changes with these values.
bool MovesMailServer(const IniFile& ini, const std::vector<Change>& changes) {
  // Compares with what ini still holds, so it must run before the changes are written. An absent
  // key counts as its default: setting Email.Port to 25 where no port is stored moves nothing.
  for (const auto& [setting, value] : changes) {
    const std::string_view key = setting->key;
    if (std::string_view(setting->section) != "Email" ||
        (key != "SMTP" && key != "Port" && key != "UserName" && key != "CAFile"))
      continue;
    if (ini.GetString("Email", setting->key, setting->fallback) != value)
      return true;
  }
  return false;
}

// For the mail password: whether the stored value opens for the server
// configured now (the binding is read from the value; no key is needed).
std::string PasswordBinding(const Setting& setting, const IniFile& ini, const std::string& stored) {
  // The result is appended to "set" by ShownValue, hence the leading commas. The bridge's password
  // gets no addition.
  if (std::string_view(setting.section) != "Email")
    return {};
  if (!IsBound(stored))
    return ", of an older form (korvalctl settings reseal binds it)";
  const EmailRecord mail = ReadEmailRecord(ini);
  const SealBinding binding = MailPasswordBinding(mail.SMTP, mail.Port, mail.UserName,
                                                  ini.GetString(kEmailSection, "CAFile"));
  if (!binding.error.empty())
    return ", its binding cannot be checked: " + binding.error;
  const std::optional<bool> matches = IsBoundTo(stored, binding);
  if (!matches)
    return ", damaged: store it again";
  return *matches ? ", bound to " + binding.peer : std::string(", but ") + kMailBoundElsewhere;
}

// The settings are already saved when this runs, so a failed post gives kExitFailed but takes
// nothing back. The set holds each notice once: a command that changes five bridge settings names
// the restart once. A tray manager that cannot be told is only worth a note.
int Notify(const Context& ctx, const std::set<Notice>& notices) {
  if (notices.count(N::TrayAndKernels) != 0) {
    std::string error;
    const auto tell = ctx.env.tellTrayManager ? ctx.env.tellTrayManager : TellTrayManager;
    if (!tell(&error))
      ctx.err() << "korvalctl: note: the tray manager was not told: " << error << "\n";
  }
  if (notices.count(N::MailKeys) != 0) {
    if (!PostServiceCommand(ctx, kReloadMailSwitch))
      return kExitFailed;
    ctx.out() << "posted service command 5: the service reads the mail keys again\n";
  }
  // Both notices ask for the same restart, so it is posted once even when both are present.
  if (notices.count(N::TrayAndKernels) != 0 || notices.count(N::Kernels) != 0) {
    // Posted whatever the tray manager does, so a change over ssh takes effect too.
    if (!PostServiceCommand(ctx, kRestartKernels))
      return kExitFailed;
    ctx.out() << "posted service command 2: the service restarts the kernels\n";
  }
  if (notices.count(N::Bridge) != 0)
    ctx.out() << "the bridge takes it at its next start: restart KORVALbridge\n";
  return kExitOk;
}

}  // namespace

const std::vector<Setting>& AllSettings() {
  return kSettings;
}

// Goes by the full name, such as "Bridge.MaxAge", not by the key alone. The pointer leads into the
// table and stays valid while the program runs; it is null for an unknown name.
const Setting* FindSetting(const std::string& name) {
  for (const Setting& s : kSettings) {
    if (SameLetters(name, s.name))
      return &s;
  }
  return nullptr;
}

// The order of the tests matters: read-only rows have no command, so they must be answered before
// verb is read as a string.
CheckedValue CheckValue(const Setting& setting, const std::string& text) {
  if (setting.form == F::Password)
    return {std::nullopt, std::string(setting.name) + " is set with korvalctl " + setting.verb +
                              ", which reads it from standard input"};
  if (setting.form == F::ReadOnly)
    return {std::nullopt, std::string(setting.name) + " is " + FormText(setting)};
  // Catches Bridge.MonitorUser, whose form is an ordinary line but which belongs to the command
  // that sets the monitor password. The [Main] rows have no option either, but "settings set" lets
  // them through.
  if (setting.option == nullptr && std::string_view(setting.verb) != "settings set")
    return {std::nullopt, std::string(setting.name) + " is set with korvalctl " + setting.verb};
  if (auto value = Checked(setting, text))
    return {std::move(value), {}};
  return {std::nullopt,
          std::string(setting.name) + " takes " + FormText(setting) + ", not " + Quoted(text)};
}

std::string ShownValue(const Setting& setting, const IniFile& ini, bool showCommunity) {
  const bool present = ini.HasKey(setting.section, setting.key);
  const std::string value = ini.GetString(setting.section, setting.key);
  if (setting.form == F::Password)
    return value.empty() ? "not set" : "set" + PasswordBinding(setting, ini, value);
  // The length stands in for the value. An absent community is not hidden: the default is shown.
  if (setting.form == F::Community && !value.empty() && !showCommunity)
    return "(set, " + std::to_string(value.size()) + " characters)";
  // A key that is present but empty is shown as empty; the default is used only for an absent key.
  return present ? value : setting.fallback;
}

// On nullopt the user has already been told why, so the caller needs no message of its own. An
// unknown option or a missing value stops at once, while wrong values are collected up to the last
// word.
std::optional<std::vector<Change>> ParseOptions(const Context& ctx, Args& args,
                                                const std::string& verb) {
  std::vector<Change> changes;
  bool wrong = false;
  while (!args.empty()) {
    std::string word = args.take();
    std::string value;
    bool inlineValue = false;
    // Only the first "=" divides: "--site=a=b" gives the value "a=b". "--site=" gives an empty
    // value, which is why inlineValue is kept as a flag instead of testing whether value is empty.
    if (const size_t equals = word.find('=');
        word.starts_with("--") && equals != std::string::npos) {
      value = word.substr(equals + 1);
      word = word.substr(0, equals);
      inlineValue = true;
    }
    const Setting* setting = nullptr;
    for (const Setting& s : kSettings) {
      // The command must match as well as the option, so --port is known to "mail set" and unknown
      // to "bridge set". The null tests keep rows without a command or option out of the
      // comparison.
      if (s.verb != nullptr && s.option != nullptr && verb == s.verb && word == s.option)
        setting = &s;
    }
    if (setting == nullptr) {
      Usage(ctx, "unknown option " + Quoted(word) + " of " + verb + " (see " +
                     verb.substr(0, verb.find(' ')) + " --help)");
      return std::nullopt;
    }
    if (!inlineValue) {
      if (args.empty()) {
        Usage(ctx, word + " needs a value: " + FormText(*setting));
        return std::nullopt;
      }
      // The next word is taken as the value even when it starts with "--"; whether it fits is left
      // to CheckValue.
      value = args.take();
    }
    const CheckedValue checked = CheckValue(*setting, value);
    if (!checked.value) {
      // Every wrong value of the command is named, and none is written.
      Usage(ctx, word + ": " + checked.error);
      wrong = true;
      continue;
    }
    // Keeps the checked form, not the text as typed. An option given twice makes two changes, and
    // as they are applied in order, the later one stays.
    changes.push_back({setting, *checked.value});
  }
  if (wrong)
    return std::nullopt;
  if (changes.empty()) {
    Usage(ctx, "nothing to set (see " + verb.substr(0, verb.find(' ')) + " --help)");
    return std::nullopt;
  }
  return changes;
}

int WriteChanges(const Context& ctx, const std::vector<Change>& changes) {
  const std::string path = files::Resolve(ctx.dataRoot, kManagerSettingsFileName);
  bool email = false;
  bool moved = false;
  std::set<Notice> notices;
  for (const auto& [setting, value] : changes) {
    email = email || std::string_view(setting->section) == "Email";
    notices.insert(setting->notice);
  }
  const SettingsRewrite saved = RewriteManagerSettings(path, [&](IniFile& ini) {
    // Must come before any writing, since it compares with the old values. The password test below
    // runs after the writing instead, so that --use-pasd 1 in the same command already counts.
    moved = MovesMailServer(ini, changes);
    if (email)
      WriteEmail(ini, changes);
    // Changes to [Email] are left out, as WriteEmail has put them in through the record and the
    // rules.
    for (const auto& [setting, value] : changes) {
      if (std::string_view(setting->section) != "Email")
        ini.SetString(setting->section, setting->key, value);
    }
    // Only a password that is stored, or is to be used, needs storing again.
    moved = moved && (!ini.GetString(kEmailSection, "Password").empty() ||
                      ini.GetInt(kEmailSection, "UsePasd", 0) == 1);
    return std::string();
  });
  if (!saved.saved)
    return Failed(ctx, "cannot write " + path);
  // Reached only after a successful save, so each "set" line tells of a value that was written.
  for (const auto& [setting, value] : changes) {
    // The community is a secret of sorts: never echoed.
    const std::string shown = setting->form == F::Community
                                  ? "(" + std::to_string(value.size()) + " characters)"
                                  : Printable(value);
    ctx.out() << "set " << setting->name << "=" << shown << "\n";
  }
  if (moved) {
    ctx.out() << "the mail password is bound to the server, port, user name and CA file: "
                 "store it again (korvalctl settings password mail)\n";
  }
  return Notify(ctx, notices);
}

// An empty section shows every row. The data root's file is loaded before anything is printed, so
// a failed load leaves no half list behind.
int ShowSettings(const Context& ctx, Args& args, const std::string& section,
                 const std::function<ShowExtra(const IniFile&)>& extra) {
  bool json = false;
  bool showCommunity = false;
  while (!args.empty()) {
    const std::string word = args.take();
    if (word == "--json")
      json = true;
    else if (word == "--show-community")
      showCommunity = true;
    else
      return Usage(ctx, "unknown option " + Quoted(word) + " of show");
  }
  const std::string path = files::Resolve(ctx.dataRoot, kManagerSettingsFileName);
  IniFile ini;
  if (!ini.Load(path))
    return Failed(ctx, "cannot read " + path);
  const SystemSettings system = LoadSystemSettings(
      ctx.env.systemSettingsPath.empty() ? kSystemSettingsPath : ctx.env.systemSettingsPath,
      ctx.env.systemSettingsOwner);
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  std::string shownFile;
  for (const Setting& s : kSettings) {
    if (!section.empty() && section != s.section)
      continue;
    const IniFile& from = s.file == kSystem ? system.ini : ini;
    const std::string value = ShownValue(s, from, showCommunity);
    if (json) {
      // The value is the text from ShownValue, so JSON too gives a password only as set or not
      // set, and the community by its length unless --show-community is given. setBy is null for
      // read-only rows.
      rows.push_back(
          {{"key", s.name},
           {"section", s.section},
           {"name", s.key},
           {"value", value},
           {"default", s.fallback},
           {"file", FileName(s)},
           {"setBy", s.verb == nullptr ? nullptr : nlohmann::ordered_json(VerbText(s))}});
      continue;
    }
    if (const std::string file = FileName(s); file != shownFile) {
      shownFile = file;
      ctx.out() << (s.file == kSystem ? Quoted(file) + " (root's, read only):\n"
                                      : Quoted(file) + " of the data root " + ctx.dataRoot + ":\n");
    }
    const std::string line = "  " + std::string(s.name) + "=" + Printable(value);
    const std::string fallback = *s.fallback == '\0' ? std::string("empty") : s.fallback;
    // The defaults line up at column 38, or follow two blanks after a longer line: "
    // Email.Port=25" has 15 characters and gets 23 blanks.
    ctx.out() << line << std::string(line.size() < 38 ? 38 - line.size() : 2, ' ') << "(default "
              << fallback << ")\n";
  }
  if (json) {
    // A file that was not loaded and has no refusal text counts as missing, so a reader of the
    // JSON can tell absence from refusal.
    const char* systemState = system.loaded            ? "loaded"
                              : system.refusal.empty() ? "missing"
                                                       : "refused";
    nlohmann::ordered_json document = {
        {"dataRoot", ctx.dataRoot}, {"settings", rows}, {"systemSettings", systemState}};
    // Calling an empty std::function throws, so extra is tested here and in the plain listing.
    if (extra) {
      for (const auto& [name, text] : extra(ini))
        document[name] = text;
    }
    ctx.out() << document.dump() << "\n";
    return kExitOk;
  }
  if (extra) {
    for (const auto& [name, text] : extra(ini))
      ctx.out() << name << ": " << text << "\n";
  }
  // Shown only where read-only rows were listed, and those are all in section Kernel. With --json
  // the same state is given as "refused" in systemSettings.
  if (!system.refusal.empty() && (section.empty() || section == "Kernel")) {
    ctx.out() << "note: " << Printable(system.refusal) << "; its keys show their defaults\n";
  }
  return kExitOk;
}

}  // namespace korval::ctl
