// The [Email] section of "KORVALManager.ini" and the start-up that both faces
// of Herald share: the program folder, the data root from "UserPath.dat" and
// the settings record. Every save rewrites the file in place under one
// exclusive lock, so that it keeps every other section and key and never
// undoes a save that another program made in between.
#pragma once

#include "common/formats/data_root.h"
#include "common/platform/secret.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korval {
class IniFile;
}

namespace korval::mailer {

inline constexpr int32_t kDefaultPort = 25;
inline constexpr int32_t kTlsPort = 465;

struct TMailData {
  uint8_t Enable = 0;
  std::string SMTP;
  std::string UserName;
  uint8_t UsePasd = 0;
  std::string Password;  // the plain password
  int32_t Port = kDefaultPort;
  std::string Sender;
  std::string SendTo;
  uint8_t TableFormat = 0;
  // Trusted certificates for a private mail server; empty: the system's roots.
  // Set in the file only; no save writes it.
  std::string CAFile;
};

// The password as the file held it when it was read, so that a save can tell
// whether the password was changed since.
struct PasswordOrigin {
  std::string stored;    // the value of "Password" in the file
  std::string revealed;  // its plain password ("" when it does not decrypt)
  std::string error;     // why the stored value does not decrypt
  // Sealed for the service's user, which this user is not: nobody but the
  // service reads it, and that is no fault. The password field stays empty.
  bool sealedForService = false;
  // Sealed for another server, port, user name or CA file (or for another
  // use): it stays stored but never opens; error says so.
  bool boundElsewhere = false;
};

struct LoadedSettings {
  TMailData data;
  PasswordOrigin password;
  // The CA file as it was read for the password's binding: the mail mode
  // trusts these bytes, not the file read again later. nullopt without a
  // CA file or when it could not be read.
  std::optional<std::string> caContents;
};

// The start-up facts: data root from "UserPath.dat" of the program folder.
struct StartUpFolders {
  std::string dataRoot;  // empty: files relative to the current directory
  std::string error;     // "UserPath.dat" exists but names no data root
};
StartUpFolders ReadStartUpFolders(const std::string& programFolder);

std::string SettingsPath(const std::string& dataRoot);
std::string ServiceCommandPath(const std::string& dataRoot);

// The nine [Email] keys (and "CAFile") with the defaults of missing keys; the
// integer keys keep their low 8 bits, "Port" all 32.
LoadedSettings ReadMailData(const IniFile& ini, const std::string& keyPath);
// Reads the settings file; nullopt when it cannot be opened.
std::optional<LoadedSettings> LoadMailSettings(const std::string& path, const std::string& keyPath);

struct SaveResult {
  bool saved = false;  // false: the file could not be opened, nothing written
  // The password could not be protected (the key stays as it was), or the
  // stored one is no longer bound to the server just saved.
  std::string error;
  PasswordOrigin password;  // the password as the file holds it now
  // A stored value of an older form (or a plain one) was bound: to whom
  // ("smtp.example.org:587 as ups@example.org"); empty otherwise.
  std::string bound;
};

// The binding of the mail password to the server of data (secret.h).
SealBinding MailBinding(const TMailData& data);

// Writes the nine keys in the order of the record. The password is written
// sealed for the server, port, user name and CA file being written: unchanged
// since it was read (the field left as it was loaded), a bound text, or one
// this user cannot read, is kept (and no longer opens when the server
// changed: store it again); an "enc1:", "seal1:" or plain value that was read
// is bound anew; a password that was cleared is written empty; a plain
// password is never written.
SaveResult SaveMailSettings(const std::string& path, const TMailData& data,
                            const PasswordOrigin& origin, const std::string& keyPath);

// The save of the mail mode: reads the settings under the lock as they are now
// and writes them back in the saved form (a plain password protected).
SaveResult NormalizeMailSettings(const std::string& path, const std::string& keyPath);

// The values as a save writes them (Enable, UsePasd 1 or 0; TableFormat 0 or 1).
TMailData AsSaved(TMailData data);

// What is mailed how often ([Email] "Events", "DigestSeconds",
// "RepeatMinutes"; common/formats/mail_keys.h), which the service reads.
struct MailRulesText {
  std::string events;  // as the file holds it; empty: every event
  int64_t digestSeconds = 10;
  int64_t repeatMinutes = 60;
};
MailRulesText ReadMailRules(const IniFile& ini);
// Writes the three keys under the same lock as the other saves; an Events
// text that is no list of codes is not written (the stored one stays).
bool SaveMailRules(const std::string& path, const MailRulesText& rules);

}  // namespace korval::mailer
