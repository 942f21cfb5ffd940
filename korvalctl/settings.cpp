// korvalctl settings: every key of "KORVALManager.ini" that korvalctl knows
// (korvalctl/setting_table.h): "show" lists them with their defaults and
// files, "set" checks one value and writes it through the suite's one writer
// of the file. Passwords are shown only as set or not set.
//
// "settings password" sets the mail password or the bridge's monitor login:
// the password is sealed to the machine's public key (common/platform/secret.h), so a
// member sets it but only the service's user reads it back, and it is bound
// to what it is for: the mail password to the server, port, user name and CA
// file of [Email] as they are when it is stored, the monitor password to the
// bridge. Without an argument it tells whether each stored one still opens.
// "settings reseal" binds what an older version stored ("seal1:", "enc1:" or
// plainly) to what is configured now, and as root retires the older forms.
//
// Readers take these keys only at certain moments, so each change is followed
// by the message its readers wait for (setting_table.cpp).
#include <unistd.h>

#include <cctype>
#include <iostream>
#include <ostream>

#include "common/formats/command_record.h"
#include "common/formats/data_root.h"
#include "common/platform/files.h"
#include "common/formats/ini_file.h"
#include "common/formats/mail_keys.h"
#include "common/formats/manager_settings.h"
#include "common/model/event_codes.h"
#include "common/model/event_selection.h"
#include "common/model/operator_text.h"
#include "common/platform/session_bus.h"
#include "common/platform/secret.h"
#include "common/formats/settings_keys.h"
#include "korvalctl/context.h"
#include "korvalctl/setting_table.h"

namespace korval::ctl {
namespace {

constexpr const char* kSettingsHelp = R"HELP(usage: korvalctl settings show [--json] [--show-community]
       korvalctl settings set KEY VALUE
       korvalctl settings password
       korvalctl settings password mail < password
       korvalctl settings password monitor USER < password
       korvalctl settings reseal

show lists every key korvalctl knows, with its value, its default and its
file: "KORVALManager.ini" of the data root, or root's own
"/etc/KORVALdesk/KORVALdesk.conf" (shown, never written). Passwords show as
"set" or "not set", the SNMP community as "(set, N characters)" unless
--show-community is given. --json gives one document.

set writes one key of "KORVALManager.ini" (names as show writes them,
without regard to letter case); the value is checked first, and nothing is
written when it is refused (exit status 2). The verbs mail set, kernel set
and bridge set take the same keys as options. The [Main] keys:

  DefLang       name of the language file without ".txt" (English, Chinese,
                Russian, Chinese_s); empty: chosen by the system language
  Language      1 forces English whatever DefLang says
  PopMsg        1 shows a pop-up window for each new event
  PopTime       seconds a pop-up window stays open

After a change of a [Main] key, a running tray manager is told over the
session D-Bus (it reloads them), and service command 2 restarts the kernels,
which read the language at their start. After a change of an Email key,
service command 5 makes the service read the mail keys again; after
Kernel.Community, service command 2.

password reads one line from standard input and stores it sealed: "mail" as
the mail password ([Email] Password), "monitor" as the bridge's monitor
login ([Bridge] MonitorUser and MonitorPassword; the bridge takes it at its
next start). An empty line removes the password. Only the service's user
can read a sealed password back; nobody else, whoever set it. The mail
password is bound to the SMTP server, Port, UserName and CAFile of [Email] as
they are now: set those first, and store the password again after changing
one of them. Without mail or monitor, password tells whether each stored
password opens for what is configured now.

reseal binds a mail or monitor password that is stored in an older form
("seal1:", "enc1:") or in plain text to what is configured now, one line for
each ("mail password bound to smtp.example.org:587 as ups@example.org"). Run
by root, it first makes the machine's key pair when it is missing, and once
every stored password is bound the older forms no longer open anywhere. The
package's upgrade runs it.
)HELP";

bool SameLetters(const std::string& a, const char* b) {
  const std::string other(b);
  if (a.size() != other.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(other[i]))) {
      return false;
    }
  }
  return true;
}

std::string KeyPath(const Context& ctx) {
  return ctx.env.secretKeyPath.empty() ? DefaultSecretKeyPath() : ctx.env.secretKeyPath;
}

// The stored passwords: where each lives in "KORVALManager.ini".
struct StoredPassword {
  const char* name;
  const char* section;
  const char* key;
  const char* brief;  // for the binding line
};
constexpr StoredPassword kMailPassword{"the mail password", "Email", "Password", "mail"};
constexpr StoredPassword kMonitorPassword{"the monitor password", "Bridge", "MonitorPassword",
                                          "monitor"};

// What a password stored now is bound to: the mail password to the [Email]
// server as the file holds it (Port keeps all 32 bits, as Herald reads it).
SealBinding BindingOf(const StoredPassword& target, const IniFile& ini) {
  if (std::string_view(target.brief) == "monitor")
    return MonitorPasswordBinding();
  const auto port = int32_t(uint32_t(ini.GetInt("Email", "Port", 25) & 0xFFFFFFFF));
  return MailPasswordBinding(ini.GetString("Email", "SMTP"), port,
                             ini.GetString("Email", "UserName"), ini.GetString("Email", "CAFile"));
}

// Whether the stored value opens for what is configured now, as far as this
// user can tell without the private key; empty when there is none.
std::string PasswordState(const StoredPassword& target, const IniFile& ini,
                          const std::string& keyPath) {
  const std::string stored = ini.GetString(target.section, target.key);
  if (stored.empty())
    return {};
  const SealBinding binding = BindingOf(target, ini);
  if (!IsBound(stored)) {
    if (IsProtected(stored) && OldFormsRetired(keyPath))
      return "of an older form that no longer opens; store it again";
    return "of an older form; korvalctl settings reseal binds it";
  }
  if (!binding.error.empty())
    return "cannot be checked: " + binding.error;
  const std::optional<bool> matches = IsBoundTo(stored, binding);
  if (!matches)
    return "damaged; store it again";
  if (!*matches)
    return std::string_view(target.brief) == "monitor" ? kMonitorBoundElsewhere
                                                       : kMailBoundElsewhere;
  return "bound to " + binding.peer;
}

int ShowPasswords(const Context& ctx, const std::string& path) {
  IniFile ini;
  ini.Load(path);
  for (const StoredPassword& target : {kMailPassword, kMonitorPassword}) {
    const std::string state = PasswordState(target, ini, KeyPath(ctx));
    ctx.out() << target.brief << " password: " << (state.empty() ? "none" : Printable(state))
              << "\n";
  }
  return kExitOk;
}

int PasswordAction(const Context& ctx, Args& args, const std::string& path) {
  if (args.empty())
    return ShowPasswords(ctx, path);
  const std::string which = args.take();
  const bool monitor = SameLetters(which, "monitor");
  if (!monitor && !SameLetters(which, "mail"))
    return Usage(ctx, "settings password takes \"mail\" or \"monitor USER\"");
  if (args.left() != (monitor ? 1u : 0u))
    return Usage(
        ctx, monitor ? "usage: settings password monitor USER" : "usage: settings password mail");
  const std::string user = monitor ? args.take() : std::string();
  if (monitor && (user.empty() || Printable(user) != user || user.find(' ') != std::string::npos))
    return Usage(ctx, "the monitor user is one word of printable characters");
  std::istream& in = ctx.env.in != nullptr ? *ctx.env.in : std::cin;
  std::string password;
  std::getline(in, password);
  if (!password.empty() && password.back() == '\r')
    password.pop_back();
  // Sealed for the server as the file holds it at the write, under the same
  // lock, so that a change of the server in between is not undone.
  const StoredPassword& target = monitor ? kMonitorPassword : kMailPassword;
  SealBinding binding;
  std::string stored;
  const SettingsRewrite saved = RewriteManagerSettings(path, [&](IniFile& ini) {
    binding = BindingOf(target, ini);
    if (!password.empty()) {
      const SecretResult sealed = ProtectSecret(password, KeyPath(ctx), binding);
      if (!sealed.value)
        return "the password was not stored: " + sealed.error;
      stored = *sealed.value;
    }
    if (monitor)
      ini.SetString("Bridge", "MonitorUser", user);
    ini.SetString(target.section, target.key, stored);
    return std::string();
  });
  if (!saved.error.empty())
    return Failed(ctx, saved.error);
  if (!saved.saved)
    return Failed(ctx, "cannot write " + path);
  ctx.out() << (stored.empty() ? std::string("removed ") + target.name
                               : std::string("stored ") + target.name + " sealed for " +
                                     Printable(binding.peer) + ": only the service's user reads it")
            << (monitor ? "; the bridge takes it at its next start\n" : "\n");
  return kExitOk;
}

int ResealAction(const Context& ctx, const std::string& path) {
  const std::string keyPath = KeyPath(ctx);
  if (geteuid() == 0) {
    if (const std::string error = EnsureSealKeys(keyPath); !error.empty())
      return Failed(ctx, "the key pair cannot be made: " + error);
  }
  IniFile ini;
  if (!ini.Load(path)) {
    if (files::Exists(path))
      return Failed(ctx, "cannot read " + path);
    ctx.out() << "no settings file, no stored password to bind\n";
  }
  int failures = 0;
  int boundAnew = 0;
  for (const StoredPassword& target : {kMailPassword, kMonitorPassword}) {
    const std::string stored = ini.GetString(target.section, target.key);
    if (stored.empty() || IsBound(stored))
      continue;
    const SealBinding binding = BindingOf(target, ini);
    const SecretResult plain = RevealSecret(stored, keyPath, binding);
    const SecretResult sealed =
        plain.value ? ProtectSecret(*plain.value, keyPath, binding) : SecretResult{{}, plain.error};
    if (!sealed.value) {
      ctx.err() << "korvalctl: " << target.name << " stays as it is: " << sealed.error << "\n";
      ++failures;
      continue;
    }
    ini.SetString(target.section, target.key, *sealed.value);
    ctx.out() << target.brief << " password bound to " << Printable(binding.peer) << "\n";
    ++boundAnew;
  }
  if (boundAnew > 0 && !ini.Save(path))
    return Failed(ctx, "cannot write " + path);
  ctx.out() << "bound anew: " << boundAnew << " stored password" << (boundAnew == 1 ? "" : "s")
            << "\n";
  if (failures == 0 && geteuid() == 0) {
    // Every stored value is bound: from now on an older one, such as one a
    // member kept from before, opens nowhere.
    if (const std::string error = RetireOldForms(keyPath); !error.empty())
      ctx.err() << "korvalctl: note: the older forms are not retired: " << error << "\n";
  }
  return failures == 0 ? kExitOk : kExitFailed;
}

}  // namespace

std::string StoredPasswordProblems(const Context& ctx) {
  IniFile ini;
  if (!ini.Load(files::Resolve(ctx.dataRoot, kManagerSettingsFileName)))
    return {};
  std::string lines;
  for (const StoredPassword& target : {kMailPassword, kMonitorPassword}) {
    const std::string state = PasswordState(target, ini, KeyPath(ctx));
    if (!state.empty() && !state.starts_with("bound to "))
      lines += std::string(target.brief) + " password: " + Printable(state) + "\n";
  }
  return lines;
}

int SettingsCommand(const Context& ctx, Args& args) {
  if (args.WantsHelp()) {
    ctx.out() << kSettingsHelp;
    return kExitOk;
  }
  if (args.empty()) {
    ctx.err() << kSettingsHelp;
    return kExitUsage;
  }
  const std::string action = args.take();
  const std::string path = files::Resolve(ctx.dataRoot, kManagerSettingsFileName);
  if (action == "password")
    return PasswordAction(ctx, args, path);
  if (action == "reseal") {
    if (!args.empty())
      return Usage(ctx, "usage: settings reseal");
    return ResealAction(ctx, path);
  }
  if (action == "show")
    return ShowSettings(ctx, args, "");
  if (action != "set") {
    return Usage(ctx,
                 "unknown settings action \"" + Printable(action) + "\" (see settings --help)");
  }
  if (args.left() != 2)
    return Usage(ctx, "usage: settings set KEY VALUE");
  const std::string name = args.take();
  const std::string value = args.take();
  const Setting* setting = FindSetting(name);
  if (setting == nullptr)
    return Usage(ctx, "unknown key " + Quoted(name) + " (settings show lists every key)");
  const CheckedValue checked = CheckValue(*setting, value);
  if (!checked.value)
    return Usage(ctx, checked.error);
  return WriteChanges(ctx, {{setting, *checked.value}});
}

}  // namespace korval::ctl
