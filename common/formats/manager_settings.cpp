/*
 * Rewrites an INI settings file in place and carries the [Email] keys between an IniFile and plain
 * records. RewriteManagerSettings reads, changes and writes through one open locked file, while
 * the record functions work on the IniFile in memory and touch no file themselves.
 */
#include "common/formats/manager_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <span>
#include <vector>

#include "common/platform/files.h"

namespace korval {

SettingsRewrite RewriteManagerSettings(const std::string& path,
                                       const std::function<std::string(IniFile&)>& change) {
  SettingsRewrite result;
  files::LockedFile file(path, files::LockedFile::Mode::ReadWrite, /*create=*/true);
  if (!file.ok())
    return result;
  struct stat info {};
  // The size is taken after the file has been locked, so that it belongs to the contents read
  // next.
  if (fstat(file.fd(), &info) != 0)
    return result;
  const std::optional<std::vector<uint8_t>> bytes = file.ReadAt(0, size_t(info.st_size));
  if (!bytes)
    return result;
  IniFile ini;
  ini.LoadText(std::string(bytes->begin(), bytes->end()));
  // An error text from change does not stop the write below: error and saved are reported
  // independently, and a caller has to look at both.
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

EmailRecord ReadEmailRecord(const IniFile& ini) {
  EmailRecord record;
  // Keeps the low 8 bits, so 257 reads as 1 and 256 as 0; a missing key reads as 0.
  auto low8 = [&ini](const char* key) { return uint8_t(ini.GetInt(kEmailSection, key, 0) & 0xFF); };
  record.Enable = low8("Enable");
  record.SMTP = ini.GetString(kEmailSection, "SMTP");
  record.UserName = ini.GetString(kEmailSection, "UserName");
  record.UsePasd = low8("UsePasd");
  record.Password = ini.GetString(kEmailSection, "Password");
  // Takes the low 32 bits as a signed number, so 4294967295 reads as -1.
  record.Port = int32_t(uint32_t(ini.GetInt(kEmailSection, "Port", 25) & 0xFFFFFFFF));
  record.Sender = ini.GetString(kEmailSection, "Sender");
  record.SendTo = ini.GetString(kEmailSection, "SendTo");
  record.TableFormat = low8("TableFormat");
  return record;
}

void WriteEmailRecord(IniFile& ini, const EmailRecord& record) {
  // Exactly 1 means on, so 2 is stored as 0.
  ini.SetInt(kEmailSection, "Enable", record.Enable == 1 ? 1 : 0);
  ini.SetString(kEmailSection, "SMTP", record.SMTP);
  ini.SetString(kEmailSection, "UserName", record.UserName);
  ini.SetInt(kEmailSection, "UsePasd", record.UsePasd == 1 ? 1 : 0);
  ini.SetString(kEmailSection, "Password", record.Password);
  ini.SetInt(kEmailSection, "Port", record.Port);
  ini.SetString(kEmailSection, "Sender", record.Sender);
  ini.SetString(kEmailSection, "SendTo", record.SendTo);
  // The other way round from the switches above: 0 alone stays 0, and 2 is stored as 1.
  ini.SetInt(kEmailSection, "TableFormat", record.TableFormat == 0 ? 0 : 1);
}

void WriteMailRules(IniFile& ini, const MailRules& rules) {
  // Without a value for events, the key in the file stays as it was; the two times are written in
  // either case.
  if (rules.events)
    ini.SetString(kEmailSection, kEventsKey, *rules.events);
  ini.SetInt(kEmailSection, kDigestSecondsKey, ClampDigestSeconds(rules.digestSeconds));
  ini.SetInt(kEmailSection, kRepeatMinutesKey, ClampRepeatMinutes(rules.repeatMinutes));
}

}  // namespace korval
