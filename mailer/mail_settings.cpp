#include "mailer/mail_settings.h"

#include "common/formats/mail_keys.h"
#include "common/model/event_selection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <span>

#include "common/platform/files.h"
#include "common/formats/ini_file.h"
#include "common/platform/secret.h"
#include "common/formats/userpath.h"

namespace korval::mailer {
namespace {

constexpr const char* kSection = "Email";

// A writer gets the file's current content and changes it; the result is
// written back over the same file while the lock is still held.
template <typename Change>
SaveResult RewriteUnderLock(const std::string& path, Change change) {
  files::LockedFile file(path, files::LockedFile::Mode::ReadWrite, /*create=*/true);
  SaveResult result;
  if (!file.ok())
    return result;
  struct stat info {};
  if (fstat(file.fd(), &info) != 0)
    return result;
  std::optional<std::vector<uint8_t>> bytes = file.ReadAt(0, size_t(info.st_size));
  if (!bytes)
    return result;
  IniFile ini;
  ini.LoadText(std::string(bytes->begin(), bytes->end()));
  result.error = change(ini);
  const std::string text = ini.Text();
  const auto* begin = reinterpret_cast<const uint8_t*>(text.data());
  // The new text goes over the old before the tail is cut, so the file is
  // never empty in between.
  if (!file.WriteAt(0, std::span<const uint8_t>(begin, text.size())) ||
      ftruncate(file.fd(), off_t(text.size())) != 0)
    return result;
  result.saved = true;
  return result;
}

// The "Password" value a save writes; the error when it must keep the old one.
// A field left as it was loaded keeps what the file holds when that cannot be
// sealed anew: a sealed text, one only the service can open, or a damaged
// value (kept so that it can still be looked at; it is never sent). A member
// who opens the dialog and saves without touching the field so never erases
// the password that only the service can read.
std::string WritePassword(IniFile& ini, const std::string& plain, const PasswordOrigin& origin,
                          const std::string& keyPath, PasswordOrigin& written) {
  const bool untouched = plain == origin.revealed;
  const bool keep =
      untouched && (IsSealed(origin.stored) || origin.sealedForService || !origin.error.empty());
  written = origin;
  if (keep) {
    ini.SetString(kSection, "Password", origin.stored);
    return {};
  }
  if (plain.empty()) {
    ini.SetString(kSection, "Password", "");
    written = PasswordOrigin{};
    return {};
  }
  SecretResult sealed = ProtectSecret(plain, keyPath);
  if (!sealed.value) {
    // Never the plain text: the file keeps the value it had.
    return "The password could not be saved: " + sealed.error;
  }
  ini.SetString(kSection, "Password", *sealed.value);
  written = PasswordOrigin{*sealed.value, plain, {}};
  return {};
}

std::string WriteMailData(IniFile& ini, const TMailData& given, const PasswordOrigin& origin,
                          const std::string& keyPath, PasswordOrigin& written) {
  const TMailData data = AsSaved(given);
  ini.SetInt(kSection, "Enable", data.Enable);
  ini.SetString(kSection, "SMTP", data.SMTP);
  ini.SetString(kSection, "UserName", data.UserName);
  ini.SetInt(kSection, "UsePasd", data.UsePasd);
  std::string error = WritePassword(ini, data.Password, origin, keyPath, written);
  ini.SetInt(kSection, "Port", data.Port);
  ini.SetString(kSection, "Sender", data.Sender);
  ini.SetString(kSection, "SendTo", data.SendTo);
  ini.SetInt(kSection, "TableFormat", data.TableFormat);
  return error;
}

}  // namespace

StartUpFolders ReadStartUpFolders(const std::string& programFolder) {
  StartUpFolders folders;
  const std::optional<UserPath> userPath = ReadUserPath(programFolder);
  if (!userPath)
    return folders;
  if (userPath->dataRoot.empty()) {
    const std::string path = files::Resolve(programFolder, kUserPathFileName);
    folders.error = "\"" + path + "\" holds no data root";
    return folders;
  }
  folders.dataRoot = userPath->dataRoot;
  files::AddDataRoot(folders.dataRoot);
  return folders;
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
  auto low8 = [&ini](const char* key) { return uint8_t(ini.GetInt(kSection, key, 0) & 0xFF); };
  data.Enable = low8("Enable");
  data.SMTP = ini.GetString(kSection, "SMTP");
  data.UserName = ini.GetString(kSection, "UserName");
  data.UsePasd = low8("UsePasd");
  data.Port = int32_t(uint32_t(ini.GetInt(kSection, "Port", kDefaultPort) & 0xFFFFFFFF));
  data.Sender = ini.GetString(kSection, "Sender");
  data.SendTo = ini.GetString(kSection, "SendTo");
  data.TableFormat = low8("TableFormat");
  data.CAFile = ini.GetString(kSection, "CAFile");

  PasswordOrigin& origin = loaded.password;
  origin.stored = ini.GetString(kSection, "Password");
  if (IsSealed(origin.stored) && !CanRevealSealed(keyPath)) {
    origin.sealedForService = true;
    return loaded;
  }
  SecretResult revealed = RevealSecret(origin.stored, keyPath);
  if (revealed.value) {
    origin.revealed = *revealed.value;
  } else {
    origin.error = "The stored mail password cannot be read: " + revealed.error;
  }
  data.Password = origin.revealed;
  return loaded;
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
  SaveResult result = RewriteUnderLock(
      path, [&](IniFile& ini) { return WriteMailData(ini, data, origin, keyPath, written); });
  result.password = result.saved ? written : origin;
  return result;
}

SaveResult NormalizeMailSettings(const std::string& path, const std::string& keyPath) {
  PasswordOrigin written;
  SaveResult result = RewriteUnderLock(path, [&](IniFile& ini) {
    const LoadedSettings current = ReadMailData(ini, keyPath);
    return WriteMailData(ini, current.data, current.password, keyPath, written);
  });
  result.password = written;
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
           if (const auto codes = ParseEventCodes(rules.events))
             ini.SetString(kEmailSection, kEventsKey, FormatEventCodes(*codes));
           ini.SetInt(kEmailSection, kDigestSecondsKey, ClampDigestSeconds(rules.digestSeconds));
           ini.SetInt(kEmailSection, kRepeatMinutesKey, ClampRepeatMinutes(rules.repeatMinutes));
           return std::string();
         })
      .saved;
}

}  // namespace korval::mailer
