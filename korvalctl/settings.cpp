// korvalctl settings: the [Main] keys of "KORVALManager.ini" that the outside
// display program owns: the language choice (DefLang, Language) and the event
// pop-ups (PopMsg, PopTime); the mail switch [Email] "Enable" and what is
// mailed how often ("Events", "DigestSeconds", "RepeatMinutes"). The rest of
// the file ([Email] with its password) is kept as it is and never shown.
//
// "settings password" sets the mail password or the bridge's monitor login:
// the password is sealed to the machine's public key (common/platform/secret.h), so a
// member sets it but only the service's user reads it back. "settings reseal"
// seals again what an older version stored in the "enc1:" form or plainly.
//
// Readers take these keys only at certain moments, so each change is followed
// by the message its readers wait for: after [Main], the settings-changed
// message to a running tray manager and service command 2 (restart the
// kernels, which read the language at their start); after a mail key,
// service command 5 (the service reads them only at start and on 5).
#include <unistd.h>

#include <cctype>
#include <iostream>
#include <ostream>

#include "common/formats/command_record.h"
#include "common/formats/data_root.h"
#include "common/platform/files.h"
#include "common/formats/ini_file.h"
#include "common/formats/mail_keys.h"
#include "common/model/event_codes.h"
#include "common/model/event_selection.h"
#include "common/model/operator_text.h"
#include "common/platform/session_bus.h"
#include "common/platform/secret.h"
#include "common/formats/settings_keys.h"
#include "korvalctl/context.h"

namespace korval::ctl {
namespace {

constexpr const char* kSettingsHelp = R"(usage: korvalctl settings show
       korvalctl settings set KEY VALUE
       korvalctl settings password mail < password
       korvalctl settings password monitor USER < password
       korvalctl settings reseal

The language and pop-up keys of [Main] and the mail switch of [Email] in
"KORVALManager.ini" of the data root.

  DefLang       name of the language file without ".txt" (English, Chinese,
                Russian, Chinese_s); empty: chosen by the system language
  Language      1 forces English whatever DefLang says
  PopMsg        1 shows a pop-up window for each new event
  PopTime       seconds a pop-up window stays open
  Email.Enable  1 mails each new event, 0 does not (the mail server and the
                addresses are set in the mail dialog, "Herald" without arguments)
  Email.Events  the event codes that are mailed, as codes and ranges ("1-7,20");
                empty or "all": every event
  Email.DigestSeconds  seconds after a mail during which further events wait
                to go together into the next one (0 to 3600, default 10)
  Email.RepeatMinutes  a standing condition (the same event of the same UPS
                again) is mailed again at most this often (0 to 10080, default 60)

After a change of a [Main] key, a running tray manager is told over the
session D-Bus (it reloads them), and service command 2 restarts the kernels,
which read the language at their start. After a change of an Email key,
service command 5 makes the service read the mail keys again.

password reads one line from standard input and stores it sealed: "mail" as
the mail password ([Email] Password), "monitor" as the bridge's monitor
login ([Bridge] MonitorUser and MonitorPassword; the bridge takes it at its
next start). An empty line removes the password. Only the service's user
can read a sealed password back; nobody else, whoever set it.

reseal seals again a mail or monitor password that is stored in the older
"enc1:" form or in plain text (run by root, it first makes the machine's key
pair when it is missing). The package's upgrade runs it.
)";

constexpr const char* kTrayWindowClass = "TnKORVALdeskforWindows";

enum class Value { LanguageName, Number, Switch, EventCodes, DigestSeconds, RepeatMinutes };

struct Key {
  const char* name;     // as the operator writes it
  const char* section;  // of the file
  const char* key;      // of the file
  Value value;
  std::string fallback;
};

Key NumberKey(const char* name, const IntKey& key, Value value) {
  return {name, key.section, key.key, value, std::to_string(key.fallback)};
}

const Key kKeys[] = {
    {"DefLang", kDefLangKey.section, kDefLangKey.key, Value::LanguageName, kDefLangKey.fallback},
    NumberKey("Language", kLanguageKey, Value::Number),
    NumberKey("PopMsg", kPopMsgKey, Value::Number),
    NumberKey("PopTime", kPopTimeKey, Value::Number),
    NumberKey("Email.Enable", kMailEnableKey, Value::Switch),
    {"Email.Events", "Email", kEventsKey, Value::EventCodes, ""},
    {"Email.DigestSeconds", "Email", kDigestSecondsKey, Value::DigestSeconds, "10"},
    {"Email.RepeatMinutes", "Email", kRepeatMinutesKey, Value::RepeatMinutes, "60"}};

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

// DefLang becomes part of a file name in every program folder, so it may only
// name a file there: letters, digits, "_" and "-".
bool IsLanguageName(const std::string& value) {
  if (value.size() > 64)
    return false;
  for (char c : value) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

bool TellTrayManager(std::string* error) {
  // No session bus, or no tray manager on it: nobody to tell.
  if (!platform::WindowClassOwned(kTrayWindowClass))
    return true;
  return platform::CallWindowMethod(kTrayWindowClass, "SettingsChanged", error);
}

// What follows a saved change, so that the readers of the key take it.
int AfterChange(const Context& ctx, const Key& key) {
  if (std::string(key.section) == "Email") {
    if (!PostServiceCommand(ctx, kReloadMailSwitch))
      return kExitFailed;
    ctx.out() << "posted service command 5: the service reads the mail keys again\n";
    return kExitOk;
  }
  std::string error;
  const auto tell = ctx.env.tellTrayManager ? ctx.env.tellTrayManager : TellTrayManager;
  if (!tell(&error))
    ctx.err() << "korvalctl: note: the tray manager was not told: " << error << "\n";
  // Posted whatever the tray manager does, so a change over ssh takes effect too.
  if (!PostServiceCommand(ctx, kRestartKernels))
    return kExitFailed;
  ctx.out() << "posted service command 2: the service restarts the kernels\n";
  return kExitOk;
}

std::string KeyPath(const Context& ctx) {
  return ctx.env.secretKeyPath.empty() ? DefaultSecretKeyPath() : ctx.env.secretKeyPath;
}

// The stored passwords: where each lives in "KORVALManager.ini".
struct StoredPassword {
  const char* name;
  const char* section;
  const char* key;
};
constexpr StoredPassword kMailPassword{"the mail password", "Email", "Password"};
constexpr StoredPassword kMonitorPassword{"the monitor password", "Bridge", "MonitorPassword"};

int PasswordAction(const Context& ctx, Args& args, const std::string& path) {
  if (args.empty())
    return Usage(ctx, "usage: settings password mail | settings password monitor USER");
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
  std::string stored;
  if (!password.empty()) {
    const SecretResult sealed = ProtectSecret(password, KeyPath(ctx));
    if (!sealed.value)
      return Failed(ctx, "the password was not stored: " + sealed.error);
    stored = *sealed.value;
  }
  IniFile ini;
  if (!ini.Load(path))
    return Failed(ctx, "cannot read " + path);
  const StoredPassword& target = monitor ? kMonitorPassword : kMailPassword;
  if (monitor)
    ini.SetString("Bridge", "MonitorUser", user);
  ini.SetString(target.section, target.key, stored);
  if (!ini.Save(path))
    return Failed(ctx, "cannot write " + path);
  ctx.out() << (stored.empty() ? std::string("removed ") + target.name
                               : std::string("stored ") + target.name +
                                     " sealed: only the service's user reads it")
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
    ctx.out() << "no settings file, no stored password to seal\n";
    return kExitOk;
  }
  int failures = 0;
  int sealedAnew = 0;
  for (const StoredPassword& target : {kMailPassword, kMonitorPassword}) {
    const std::string stored = ini.GetString(target.section, target.key);
    if (stored.empty() || IsSealed(stored))
      continue;
    const SecretResult plain = RevealSecret(stored, keyPath);
    const SecretResult sealed =
        plain.value ? ProtectSecret(*plain.value, keyPath) : SecretResult{{}, plain.error};
    if (!sealed.value) {
      ctx.err() << "korvalctl: " << target.name << " stays as it is: " << sealed.error << "\n";
      ++failures;
      continue;
    }
    ini.SetString(target.section, target.key, *sealed.value);
    ++sealedAnew;
  }
  if (sealedAnew > 0 && !ini.Save(path))
    return Failed(ctx, "cannot write " + path);
  ctx.out() << "sealed anew: " << sealedAnew << " stored password" << (sealedAnew == 1 ? "" : "s")
            << "\n";
  return failures == 0 ? kExitOk : kExitFailed;
}

}  // namespace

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
  IniFile ini;
  if (!ini.Load(path))
    return Failed(ctx, "cannot read " + path);
  if (action == "show") {
    if (!args.empty())
      return Usage(ctx, "usage: settings show");
    for (const Key& key : kKeys) {
      ctx.out() << key.name << "=" << Printable(ini.GetString(key.section, key.key, key.fallback))
                << "\n";
    }
    return kExitOk;
  }
  if (action != "set") {
    return Usage(ctx,
                 "unknown settings action \"" + Printable(action) + "\" (see settings --help)");
  }
  if (args.left() != 2)
    return Usage(ctx, "usage: settings set KEY VALUE");
  const std::string name = args.take();
  const std::string value = args.take();
  for (const Key& key : kKeys) {
    if (!SameLetters(name, key.name))
      continue;
    switch (key.value) {
      case Value::LanguageName:
        if (!IsLanguageName(value)) {
          return Usage(ctx, "DefLang takes a language name of letters, digits, \"_\" and \"-\"");
        }
        ini.SetString(key.section, key.key, value);
        break;
      case Value::Number: {
        const auto number = ParseNumber(value, 0x7FFFFFFF);
        if (!number)
          return Usage(ctx, std::string(key.name) + " takes a whole number");
        ini.SetInt(key.section, key.key, *number);
        break;
      }
      case Value::Switch:
        if (value != "0" && value != "1")
          return Usage(ctx, std::string(key.name) + " takes 0 or 1");
        ini.SetInt(key.section, key.key, value == "1" ? 1 : 0);
        break;
      case Value::EventCodes: {
        const auto codes = ParseEventCodes(value);
        if (!codes)
          return Usage(ctx, "Email.Events takes event codes " + EventCodesText() +
                                " and ranges (\"1-7,20\"), or all");
        ini.SetString(key.section, key.key, FormatEventCodes(*codes));
        break;
      }
      case Value::DigestSeconds:
      case Value::RepeatMinutes: {
        const bool digest = key.value == Value::DigestSeconds;
        const auto number = ParseNumber(value, digest ? 3600 : 10080);
        if (!number)
          return Usage(ctx, std::string(key.name) + " takes a whole number from 0 to " +
                                (digest ? "3600" : "10080"));
        ini.SetInt(key.section, key.key, *number);
        break;
      }
    }
    if (!ini.Save(path))
      return Failed(ctx, "cannot write " + path);
    return AfterChange(ctx, key);
  }
  return Usage(
      ctx, "unknown key " + Quoted(name) +
               " (DefLang, Language, PopMsg, PopTime, Email.Enable, Email.Events, "
               "Email.DigestSeconds, Email.RepeatMinutes)");
}

}  // namespace korval::ctl
