// The protected form of a stored password (the mail password, the bridge's
// monitor password). Every member of the data root's group may set one, but
// only the service's user ("korval") may read it back: the password is sealed
// to a key pair whose public half members read and whose private half only
// that user reads.
//
//   "seal1:" + Base64(ephemeral X25519 public key 32 bytes | AES-256-GCM
//   cipher text | tag 16 bytes); key and nonce from HKDF-SHA256 over the
//   shared secret of the ephemeral key and the machine's public key.
//
// A fresh ephemeral key per sealing means that even members who set the same
// password twice see two unrelated texts. The older "enc1:" form
// (AES-256-GCM with one symmetric key that the whole group could read) is
// still read with that key, where it is readable, and a save writes it anew
// sealed. A value without a mark is a plain password.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korval {

// The machine's old symmetric key file: "/etc/KORVALdesk/secret.key", or the
// file that KORVAL_SECRET_KEY names (the tests' own key). The key pair lives
// in the same folder (SealPrivateKeyPath, SealPublicKeyPath); every function
// below takes this path and finds the pair beside it.
std::string DefaultSecretKeyPath();
// "seal.key": 32 bytes, the service's user's, mode 0600.
std::string SealPrivateKeyPath(const std::string& keyPath);
// "seal.pub": 32 bytes, mode 0644, in a folder only root (or its owner) writes.
std::string SealPublicKeyPath(const std::string& keyPath);

// The user that reads sealed passwords.
inline constexpr const char* kServiceUser = "korval";

struct SecretResult {
  std::optional<std::string> value;  // the plain password, or the protected text
  std::string error;                 // why not (never holds the password)
};

// True when text carries a mark of a protected form ("enc1:" or "seal1:").
bool IsProtected(std::string_view text);
// True for the sealed form.
bool IsSealed(std::string_view text);

// Seals plain to the public key beside keyPath. When the pair is missing it
// is made, if this user may write its folder (see EnsureSealKeys).
SecretResult ProtectSecret(std::string_view plain, const std::string& keyPath);
// The plain password of a stored value: an unmarked value is returned as it
// is; a sealed one needs the private key (only the service's user has it), an
// "enc1:" one the old key file. A value that does not open gives no value and
// an error.
SecretResult RevealSecret(std::string_view stored, const std::string& keyPath);
// Whether this user could open a sealed value: the private key is there and
// readable. A member's dialog uses it to leave a sealed password untouched
// without calling it damaged.
bool CanRevealSealed(const std::string& keyPath);

// Makes the key pair beside keyPath when it is missing (the installation
// calls this as root). The private key goes to owner (a uid), or, when
// omitted, to the service's user if it exists and this is root, else to this
// user. The public key is rewritten from the private key when it is missing.
// Empty on success, else the reason.
std::string EnsureSealKeys(const std::string& keyPath,
                           std::optional<unsigned> owner = std::nullopt);

}  // namespace korval
