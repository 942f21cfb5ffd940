// The one writer of "KORVALManager.ini": the mail dialog, the display
// program's set-up and korvalctl all change the file through it, so a key is
// written the same way by all of them. A change is made to the file as it is
// at that moment, under one exclusive lock held from the read to the write,
// in place (the new text over the old, then the tail cut), so that no save
// undoes another program's save made in between, every other section, key
// and comment is kept, and the lines end in CR LF.
//
// The [Email] record is written as the mail dialog has always written it:
// the nine keys in their order (Enable, SMTP, UserName, UsePasd, Password,
// Port, Sender, SendTo, TableFormat), then what is mailed how often (Events,
// DigestSeconds, RepeatMinutes). A key the file already holds keeps its
// place; a new one goes at the end of its section.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/formats/ini_file.h"
#include "common/formats/mail_keys.h"

namespace korval {

struct SettingsRewrite {
  bool saved = false;  // false: the file could not be opened or written
  std::string error;   // what the change said (the file is written all the same)
};

// Reads the file (a missing one is created 0660 of the data root's group),
// hands its keys to change and writes the result back.
SettingsRewrite RewriteManagerSettings(const std::string& path,
                                       const std::function<std::string(IniFile&)>& change);

// [Email] as the file stores it: the password in its stored (sealed) form.
struct EmailRecord {
  uint8_t Enable = 0;
  std::string SMTP;
  std::string UserName;
  uint8_t UsePasd = 0;
  std::string Password;  // as stored; this layer never seals or opens it
  int32_t Port = 25;
  std::string Sender;
  std::string SendTo;
  uint8_t TableFormat = 0;
};

// The nine keys with the defaults of missing keys; the integer keys keep
// their low 8 bits, "Port" all 32.
EmailRecord ReadEmailRecord(const IniFile& ini);
// The nine keys in their order, as a save writes them: Enable and UsePasd 1
// or 0, TableFormat 0 or 1.
void WriteEmailRecord(IniFile& ini, const EmailRecord& record);

struct MailRules {
  // The Events text in its shortest form (common/model/event_selection.h);
  // nullopt leaves the stored one as it is.
  std::optional<std::string> events;
  int64_t digestSeconds = kDefaultDigestSeconds;
  int64_t repeatMinutes = kDefaultRepeatMinutes;
};
// Events, DigestSeconds and RepeatMinutes, the numbers within their bounds.
void WriteMailRules(IniFile& ini, const MailRules& rules);

}  // namespace korval
