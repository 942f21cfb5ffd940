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
// A sealed password opens only for what it was sealed for: its binding (the
// mail password: the SMTP server's host name and port, the user name and the
// CA file with a SHA-256 of its contents; the monitor password: the bridge's
// monitor use) is the associated data of the AEAD, and its SHA-256 travels in
// the clear, so that anyone can tell a value left behind by a change of the
// server without the private key, and nobody can make it open elsewhere:
//
//   "seal2:" + Base64(SHA-256 of the binding 32 bytes | ephemeral X25519
//   public key 32 bytes | AES-256-GCM cipher text | tag 16 bytes); key and
//   nonce as for "seal1:" but with the HKDF info "KORVALdesk seal2 password",
//   and the binding's bytes (BindingBytes) as associated data.
//
// A fresh ephemeral key per sealing means that even members who set the same
// password twice see two unrelated texts. The older forms, "seal1:" (the same
// sealing without a binding) and "enc1:" (AES-256-GCM with one symmetric key
// that the whole group could read), still open where their key can be read,
// until root's "korvalctl settings reseal" has bound them (OldFormsRetired);
// whoever opens one binds it to what is configured at that moment. A value
// without a mark is a plain password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What a stored password is for. Its bytes (BindingBytes):
//   "KORVALdesk seal2" (16 bytes of ASCII), then the purpose and each field,
//   each as its length in 4 bytes, most significant first, and its bytes.
// The mail password's fields: the host name in ASCII lower case, the port in
// decimal, the user name, the CA file's path and the 32 bytes of the SHA-256
// of its contents (both empty without a CA file). The monitor password has
// none.
struct SealBinding {
  std::string purpose;              // "mail" or "monitor"
  std::vector<std::string> fields;  // in the order above
  std::string peer;                 // for messages: "smtp.example.org:587 as ups@example.org"
  std::string error;                // the binding could not be made (a CA file unreadable)
};

// caContents: the CA file as the caller read it (ReadCaFile), so that the
// bytes bound are the bytes that the TLS check then trusts; without it the
// file is read here.
SealBinding MailPasswordBinding(std::string_view host, int32_t port, std::string_view user,
                                const std::string& caFile,
                                std::optional<std::string_view> caContents = std::nullopt);
// Reads a CA file (a link is followed; a FIFO or device is refused without
// blocking). Empty on success, else the reason.
std::string ReadCaFile(const std::string& path, std::string& contents);
SealBinding MonitorPasswordBinding();
std::string BindingBytes(const SealBinding& binding);

// What the dialog, korvalctl and Herald say of a value bound elsewhere.
inline constexpr const char* kMailBoundElsewhere =
    "the stored password was set for another server; store it again";
inline constexpr const char* kMonitorBoundElsewhere =
    "the stored monitor password was set for another use; store it again";

struct SecretResult {
  std::optional<std::string> value;  // the plain password, or the protected text
  std::string error;                 // why not (never holds the password)
  // The value is sealed with another binding: it stays as it is, unopened.
  bool boundElsewhere = false;
};

// True when text carries a mark of a protected form ("enc1:", "seal1:",
// "seal2:").
bool IsProtected(std::string_view text);
// True for the sealed forms ("seal1:", "seal2:").
bool IsSealed(std::string_view text);
// True for the bound form ("seal2:").
bool IsBound(std::string_view text);
// For a bound value: whether it carries this binding (no key needed);
// nullopt when stored is no bound value or is damaged.
std::optional<bool> IsBoundTo(std::string_view stored, const SealBinding& binding);

// Seals plain with its binding to the public key beside keyPath. When the
// pair is missing it is made, if this user may write its folder (see
// EnsureSealKeys). A binding with an error seals nothing.
SecretResult ProtectSecret(std::string_view plain, const std::string& keyPath,
                           const SealBinding& binding);
// The plain password of a stored value: an unmarked value is returned as it
// is; a bound one opens only with the same binding and the private key (only
// the service's user has it); "seal1:" needs the private key, "enc1:" the old
// key file, and neither opens any more once OldFormsRetired. A value that
// does not open gives no value and an error.
SecretResult RevealSecret(std::string_view stored, const std::string& keyPath,
                          const SealBinding& binding);

// Root's reseal leaves "seal.bound" beside the key pair once every stored
// value is bound; from then on the older forms never open, so an old value
// that a member kept cannot be planted again beside his own server.
bool OldFormsRetired(const std::string& keyPath);
// Empty on success, else the reason.
std::string RetireOldForms(const std::string& keyPath);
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
