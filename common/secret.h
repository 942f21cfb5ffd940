// The protected form of a stored password (the mail password, the bridge's
// monitor password): AES-256-GCM with a key file bound to the machine, stored
// as "enc1:" + Base64(nonce 12 bytes | cipher text | tag 16 bytes). A value
// without the mark is a plain password that the next save writes protected.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korval {

// The machine's key file: "/etc/KORVALdesk/secret.key" (root:korval, 0640),
// or the file that KORVAL_SECRET_KEY names (the tests' own key).
std::string DefaultSecretKeyPath();

struct SecretResult {
  std::optional<std::string> value;  // the plain password, or the protected text
  std::string error;                 // why not (never holds the password)
};

// True when text carries the mark of the protected form.
bool IsProtected(std::string_view text);
// Protects plain with the key file at keyPath, creating the key (mode 0640,
// group korval where it exists) on first need. A key file that others can
// read or write is refused.
SecretResult ProtectSecret(std::string_view plain, const std::string& keyPath);
// The plain password of a stored value: an unmarked value is returned as it
// is; a marked value that does not decrypt gives no value and an error.
SecretResult RevealSecret(std::string_view stored, const std::string& keyPath);

}  // namespace korval
