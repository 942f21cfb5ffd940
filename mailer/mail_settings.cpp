#include "mailer/mail_settings.h"

#include "common/formats/mail_keys.h"
#include "common/formats/manager_settings.h"
#include "common/model/event_selection.h"

#include "common/formats/ini_file.h"
#include "common/formats/userpath.h"
#include "common/platform/files.h"

namespace korval::mailer {
namespace {

constexpr const char* kSection = "Email";

// Every save goes through the suite's one writer of the file.
template <typename Change>
SaveResult RewriteUnderLock(const std::string& path, Change change) {
  const SettingsRewrite rewrite = RewriteManagerSettings(path, change);
  SaveResult result;
  result.saved = rewrite.saved;
  result.error = rewrite.error;
  return result;
}

// The "Password" value a save writes; the error when it must keep the old one.
// A field left as it was loaded keeps what the file holds when that cannot be
// sealed anew: a bound text, one only the service can open, or a damaged
// value (kept so that it can still be looked at; it is never sent). A member
// who opens the dialog and saves without touching the field so never erases
// the password that only the service can read. A kept bound value that the
// new server, port, user name or CA file no longer matches stays stored but
// does not open; the first save that parts it from its server says so.
std::string WritePassword(IniFile& ini, const std::string& plain, const PasswordOrigin& origin,
                          const SealBinding& binding, const std::string& keyPath,
                          PasswordOrigin& written, std::string& bound) {
  const bool untouched = plain == origin.revealed;
  const bool keep =
      untouched && (IsBound(origin.stored) || origin.sealedForService || !origin.error.empty());
  written = origin;
  if (keep) {
    ini.SetString(kSection, "Password", origin.stored);
    // Whether the kept value still opens for the server being written.
    const std::optional<bool> matches = IsBoundTo(origin.stored, binding);
    if (matches && binding.error.empty() && (origin.error.empty() || origin.boundElsewhere)) {
      written.boundElsewhere = !*matches;
      written.error = *matches ? std::string() : std::string(kMailBoundElsewhere);
      if (written.boundElsewhere && !origin.boundElsewhere)
        return written.error;
    }
    return {};
  }
  if (plain.empty()) {
    ini.SetString(kSection, "Password", "");
    written = PasswordOrigin{};
    return {};
  }
  SecretResult sealed = ProtectSecret(plain, keyPath, binding);
  if (!sealed.value) {
    // Never the plain text: the file keeps the value it had.
    return "The password could not be saved: " + sealed.error;
  }
  ini.SetString(kSection, "Password", *sealed.value);
  if (untouched && !origin.stored.empty() && !IsBound(origin.stored))
    bound = binding.peer;
  written = PasswordOrigin{*sealed.value, plain, {}};
  return {};
}

std::string WriteMailData(IniFile& ini, const TMailData& given, const PasswordOrigin& origin,
                          const std::string& keyPath, PasswordOrigin& written, std::string& bound) {
  const TMailData data = AsSaved(given);
  // The password is sealed first (or kept), then the nine keys go in their order.
  IniFile sealed;
  std::string error =
      WritePassword(sealed, data.Password, origin, MailBinding(data), keyPath, written, bound);
  EmailRecord record;
  record.Enable = data.Enable;
  record.SMTP = data.SMTP;
  record.UserName = data.UserName;
  record.UsePasd = data.UsePasd;
  record.Password = sealed.HasKey(kSection, "Password") ? sealed.GetString(kSection, "Password")
                                                        : ini.GetString(kSection, "Password");
  record.Port = data.Port;
  record.Sender = data.Sender;
  record.SendTo = data.SendTo;
  record.TableFormat = data.TableFormat;
  WriteEmailRecord(ini, record);
  return error;
}

}  // namespace

StartUpFolders ReadStartUpFolders(const std::string& programFolder) {
  ResolvedDataRoot root = ResolveDataRoot(DataRootUser::Mailer, {.programFolder = programFolder});
  return {std::move(root.dataRoot), std::move(root.error)};
}

std::string SettingsPath(const std::string& dataRoot) {
  return files::Resolve(dataRoot, kManagerSettingsFileName);
}

std::string ServiceCommandPath(const std::string& dataRoot) {
  return files::Resolve(dataRoot, kCommandFileName);
}

LoadedSettings ReadMailData(const IniFile& ini, const std::string& keyPath) {
  LoadedSettings loaded;
  TMailData& data = loaded.data;
  const EmailRecord record = ReadEmailRecord(ini);
  data.Enable = record.Enable;
  data.SMTP = record.SMTP;
  data.UserName = record.UserName;
  data.UsePasd = record.UsePasd;
  data.Port = record.Port;
  data.Sender = record.Sender;
  data.SendTo = record.SendTo;
  data.TableFormat = record.TableFormat;
  data.CAFile = ini.GetString(kSection, "CAFile");

  PasswordOrigin& origin = loaded.password;
  origin.stored = ini.GetString(kSection, "Password");
  if (!data.CAFile.empty()) {
    std::string contents;
    if (ReadCaFile(data.CAFile, contents).empty())
      loaded.caContents = std::move(contents);
  }
  const SealBinding binding =
      MailPasswordBinding(data.SMTP, data.Port, data.UserName, data.CAFile, loaded.caContents);
  if (IsBound(origin.stored) && binding.error.empty()) {
    // Anyone can tell a value left behind by a change of the server.
    if (IsBoundTo(origin.stored, binding) == false) {
      origin.boundElsewhere = true;
      origin.error = kMailBoundElsewhere;
      return loaded;
    }
  }
  if (IsSealed(origin.stored) && !CanRevealSealed(keyPath)) {
    origin.sealedForService = true;
    return loaded;
  }
  SecretResult revealed = RevealSecret(origin.stored, keyPath, binding);
  if (revealed.value) {
    origin.revealed = *revealed.value;
  } else {
    origin.error = "The stored mail password cannot be read: " + revealed.error;
  }
  data.Password = origin.revealed;
  return loaded;
}

SealBinding MailBinding(const TMailData& data) {
  return MailPasswordBinding(data.SMTP, data.Port, data.UserName, data.CAFile);
}

std::optional<LoadedSettings> LoadMailSettings(const std::string& path,
                                               const std::string& keyPath) {
  IniFile ini;
  if (!ini.Load(path))
    return std::nullopt;
  return ReadMailData(ini, keyPath);
}

TMailData AsSaved(TMailData data) {
  data.Enable = data.Enable == 1 ? 1 : 0;
  data.UsePasd = data.UsePasd == 1 ? 1 : 0;
  data.TableFormat = data.TableFormat == 0 ? 0 : 1;
  return data;
}

SaveResult SaveMailSettings(const std::string& path, const TMailData& data,
                            const PasswordOrigin& origin, const std::string& keyPath) {
  PasswordOrigin written = origin;
  std::string bound;
  SaveResult result = RewriteUnderLock(path, [&](IniFile& ini) {
    return WriteMailData(ini, data, origin, keyPath, written, bound);
  });
  result.password = result.saved ? written : origin;
  if (result.saved)
    result.bound = bound;
  return result;
}

SaveResult NormalizeMailSettings(const std::string& path, const std::string& keyPath) {
  PasswordOrigin written;
  std::string bound;
  SaveResult result = RewriteUnderLock(path, [&](IniFile& ini) {
    const LoadedSettings current = ReadMailData(ini, keyPath);
    return WriteMailData(ini, current.data, current.password, keyPath, written, bound);
  });
  result.password = written;
  if (result.saved)
    result.bound = bound;
  return result;
}

MailRulesText ReadMailRules(const IniFile& ini) {
  MailRulesText rules;
  rules.events = ini.GetString(kEmailSection, kEventsKey, "");
  rules.digestSeconds = ClampDigestSeconds(
      ini.GetInt(kEmailSection, kDigestSecondsKey, kDefaultDigestSeconds));
  rules.repeatMinutes = ClampRepeatMinutes(
      ini.GetInt(kEmailSection, kRepeatMinutesKey, kDefaultRepeatMinutes));
  return rules;
}

bool SaveMailRules(const std::string& path, const MailRulesText& rules) {
  return RewriteUnderLock(path, [&](IniFile& ini) {
           MailRules written;
           written.digestSeconds = rules.digestSeconds;
           written.repeatMinutes = rules.repeatMinutes;
           if (const auto codes = ParseEventCodes(rules.events))
             written.events = FormatEventCodes(*codes);
           WriteMailRules(ini, written);
           return std::string();
         })
      .saved;
}

}  // namespace korval::mailer
