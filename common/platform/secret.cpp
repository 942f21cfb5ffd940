// The protected password forms. "seal2:" seals to the machine's X25519 key
// pair with its binding as associated data (see secret.h); "seal1:" is the
// same without a binding and "enc1:" the older AES-256-GCM form with a
// symmetric key file, both still opened where their key can be read until
// root's reseal retired them. Key files are
// made atomically (written under a temporary name and linked into place), so
// two programs that need them at the same moment end up with the same pair.
#include "common/platform/secret.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace korval {
namespace {

constexpr std::string_view kMark = "enc1:";
constexpr std::string_view kSealMark = "seal1:";
constexpr std::string_view kBoundMark = "seal2:";
constexpr size_t kDigestSize = 32;
// Its mere existence beside the key files closes the "seal1:" and "enc1:" forms; the contents are
// not read.
constexpr const char* kRetiredName = "seal.bound";
// First bytes of every binding. Changing them changes the digest and the associated data, so
// stored "seal2:" passwords would no longer open.
constexpr std::string_view kBindingLabel = "KORVALdesk seal2";
// A CA file larger than this is no CA file.
constexpr size_t kMaxCaFileSize = 16 * 1024 * 1024;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr const char* kPrivateName = "seal.key";
constexpr const char* kPublicName = "seal.pub";
// HKDF context: a sealed text of another purpose never opens as a password.
constexpr std::string_view kSealInfo = "KORVALdesk seal1 password";
// Differs from the context of "seal1:", so the two forms derive different AES keys even from the
// same pair of X25519 keys.
constexpr std::string_view kBoundInfo = "KORVALdesk seal2 password";

using Key = std::array<unsigned char, kKeySize>;

// Wipes the key from memory when it goes out of scope.
struct KeyHolder {
  Key key{};
  ~KeyHolder() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Lets unique_ptr free the OpenSSL context on each return path of the functions that use it.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Owns one descriptor and closes it at the end of the scope. It is not copyable, because two
// owners would close the same number twice, the second time perhaps a descriptor opened since.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  // Negative after a failed open; the users test get() for that, and the destructor then closes
  // nothing.
  int fd_;
};

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time as a 24-bit group and writes four digits of six bits; missing bytes
// count as zero and show as "=". The single byte 0x4D gives 19, 16 and two pads: "TQ==".
std::string EncodeBase64(const std::vector<unsigned char>& bytes) {
  std::string out;
  // Rounds up to whole groups: 1 byte reserves 4 characters, 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = uint32_t(bytes[i]) << 16;
    if (i + 1 < bytes.size())
      group |= uint32_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size())
      group |= bytes[i + 2];
    out += kBase64[(group >> 18) & 63];
    out += kBase64[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64[group & 63] : '=';
  }
  return out;
}

// Gives -1 for every character outside the alphabet, "=" included; the decoder handles padding
// before it asks here.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

// Strict: whole groups of four, padding only at the end.
std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view text) {
  // Empty text passes and decodes to no bytes, so the callers compare the decoded size with the
  // minimum of their form.
  if (text.size() % 4 != 0)
    return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only in the third or fourth place of the last group. It shifts in six zero
      // bits so that the real bytes stay at the top of the 24-bit group.
      if (c == '=' && last && j >= 2) {
        ++pad;
        group <<= 6;
        continue;
      }
      int value = Base64Value(c);
      // The test on pad refuses a digit after padding, as in "TQ=A".
      if (value < 0 || pad > 0)
        return std::nullopt;
      group = (group << 6) | uint32_t(value);
    }
    // One pad leaves two bytes and two pads leave one: "TQ==" gives back just 0x4D.
    out.push_back((group >> 16) & 0xFF);
    if (pad < 2)
      out.push_back((group >> 8) & 0xFF);
    if (pad < 1)
      out.push_back(group & 0xFF);
  }
  return out;
}

// Reads errno, so it must be called right after the failed call. In a return statement the message
// is built before an Fd of the scope closes its descriptor, so that close cannot disturb it.
std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// A key file must be a regular file of its owner (root or this user) that
// no one outside its group can read and only its owner can write.
std::string CheckKeyFile(int fd, const std::string& path) {
  struct stat info {};
  if (fstat(fd, &info) != 0)
    return SystemError("cannot examine the key file", path);
  if (!S_ISREG(info.st_mode))
    return "the key file " + path + " is not a regular file";
  if (info.st_uid != 0 && info.st_uid != geteuid())
    return "the key file " + path + " belongs to another user; refused";
  // The group's read bit is not in the mask: mode 0640 passes, while 0644 and 0660 are refused.
  if (info.st_mode & (S_IWGRP | S_IWOTH | S_IROTH | S_IXOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", unsigned(info.st_mode & 0777));
    return "the key file " + path + " has mode " + mode +
           ", which lets others read or write it; refused";
  }
  return {};
}

// Fills key only when the file holds exactly kKeySize bytes, and returns an empty string then. It
// makes no checks of owner or mode; the callers do that on the same descriptor first.
std::string ReadKeyBytes(int fd, const std::string& path, Key& key) {
  // One byte more than a key, so that a file that is too long is noticed: 33 bytes or more end
  // with a total of 33, which is not 32.
  std::array<unsigned char, kKeySize + 1> buffer{};
  size_t total = 0;
  while (total < buffer.size()) {
    ssize_t n = read(fd, buffer.data() + total, buffer.size() - total);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return SystemError("cannot read the key file", path);
    if (n == 0)
      break;
    total += size_t(n);
  }
  std::string error;
  if (total != kKeySize)
    error =
        "the key file " + path + " does not hold a key of " + std::to_string(kKeySize) + " bytes";
  else
    std::memcpy(key.data(), buffer.data(), kKeySize);
  // The copy on the stack is wiped whether or not the length was right.
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return error;
}

// The checks run on the open descriptor, not on the path, so the file examined is the file read
// even if the name is given to another one meanwhile. O_NOFOLLOW makes the open fail when the last
// part of the path is a link.
std::string ReadKey(const std::string& path, Key& key) {
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0)
    return SystemError("cannot open the key file", path);
  if (std::string error = CheckKeyFile(fd.get(), path); !error.empty())
    return error;
  return ReadKeyBytes(fd.get(), path, key);
}

// write may take fewer bytes than offered, so the rest is offered again until nothing is left. On
// false, part of the bytes may already be in the file.
bool WriteAll(int fd, const unsigned char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    bytes += n;
    size -= size_t(n);
  }
  return true;
}

// "/etc/x/key" gives "/etc/x", "/key" gives "/", and a bare "key" gives ".", so the result can
// always be used as a folder.
std::string ParentFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;

// Names a file beside the key file: "/etc/KORVALdesk/secret.key" with "seal.pub" gives
// "/etc/KORVALdesk/seal.pub". Only the folder of keyPath counts, and the root folder gets no
// second slash.
std::string FileIn(const std::string& keyPath, const char* name) {
  const std::string folder = ParentFolder(keyPath);
  return (folder == "/" ? folder : folder + "/") + name;
}

// Empty when the lookup finds no such user. The uid is copied out at once, because getpwnam's
// result lies in storage that a later lookup may overwrite.
std::optional<uid_t> ServiceUid() {
  if (const passwd* user = getpwnam(kServiceUser))
    return user->pw_uid;
  return std::nullopt;
}

// Permission bits only, as three octal digits: a regular file's 0100600 becomes "600".
std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%03o", unsigned(mode & 0777));
  return text;
}

// Reads exactly 32 bytes of an open key file.

// Whoever can swap the public key reads every password sealed afterwards, so
// it and its folder must be writable by nobody but root, this user or the
// service's user.
std::string CheckPublicKey(int fd, const std::string& path) {
  struct stat info {};
  if (fstat(fd, &info) != 0)
    return SystemError("cannot examine the public key", path);
  // Without a service user on the machine, just root and the effective user are accepted as
  // owners.
  const auto trusted = [](uid_t uid) {
    return uid == 0 || uid == geteuid() || (ServiceUid() && uid == *ServiceUid());
  };
  if (!S_ISREG(info.st_mode))
    return "the public key " + path + " is not a regular file";
  if (!trusted(info.st_uid))
    return "the public key " + path + " belongs to user " + std::to_string(info.st_uid) +
           "; refused";
  if (info.st_mode & (S_IWGRP | S_IWOTH))
    return "the public key " + path + " has mode " + ModeText(info.st_mode) +
           ", which lets others replace it; refused";
  // The folder is judged like the file, because write permission on a folder is enough to replace
  // a file in it whatever the file's own mode. A sticky folder with mode 1777 is refused too.
  const std::string folder = ParentFolder(path);
  struct stat dir {};
  if (stat(folder.c_str(), &dir) != 0)
    return SystemError("cannot examine the folder", folder);
  if (!trusted(dir.st_uid) || (dir.st_mode & (S_IWGRP | S_IWOTH)))
    return "the folder " + folder + " of the public key can be changed by others; refused";
  return {};
}

// Same order as for the other keys: open without following a link, check the open file, then read
// it. The key is filled only when the returned error is empty.
std::string ReadPublicKey(const std::string& path, Key& key) {
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0)
    return SystemError("cannot open the public key", path);
  if (std::string error = CheckPublicKey(fd.get(), path); !error.empty())
    return error;
  return ReadKeyBytes(fd.get(), path, key);
}

// The private key is readable by its owner only; root may read the service
// user's key (the installation derives the public half from it).
std::string ReadPrivateKey(const std::string& path, Key& key) {
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0)
    return SystemError("cannot open the private key", path);
  struct stat info {};
  if (fstat(fd.get(), &info) != 0)
    return SystemError("cannot examine the private key", path);
  if (!S_ISREG(info.st_mode))
    return "the private key " + path + " is not a regular file";
  // The owner test compares with the effective user, and root is exempt from it. The mode test
  // below holds for root as well.
  if (info.st_uid != geteuid() && geteuid() != 0)
    return "the private key " + path + " belongs to another user; refused";
  // Stricter than the symmetric key file: any bit for group or others refuses it, so 0600 and 0400
  // pass and 0640 does not.
  if (info.st_mode & 077)
    return "the private key " + path + " has mode " + ModeText(info.st_mode) +
           ", which lets others read it; refused";
  return ReadKeyBytes(fd.get(), path, key);
}

// Null when OpenSSL does not accept the bytes; the callers test for that before they use the key.
Pkey PrivateFromBytes(const Key& bytes) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size()));
}

// size goes in as the room in out and comes back as the bytes written; anything but a full 32
// counts as failure.
bool PublicBytes(EVP_PKEY* key, Key& out) {
  size_t size = out.size();
  return EVP_PKEY_get_raw_public_key(key, out.data(), &size) == 1 && size == out.size();
}

// X25519 of our private and their public key, then HKDF-SHA256 with both
// public keys as salt: 32 bytes of AES key and 12 of nonce.
bool DeriveSealKey(EVP_PKEY* ours, const Key& theirPublic, const Key& ephemeralPublic,
                   const Key& recipientPublic, std::string_view info,
                   std::array<unsigned char, kKeySize + kNonceSize>& out) {
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, theirPublic.data(),
                                        theirPublic.size()));
  PkeyContext exchange(EVP_PKEY_CTX_new(ours, nullptr));
  // Held in a KeyHolder so that the raw shared secret is wiped on every way out, failures
  // included.
  KeyHolder shared;
  size_t sharedSize = shared.key.size();
  if (!peer || !exchange || EVP_PKEY_derive_init(exchange.get()) != 1 ||
      EVP_PKEY_derive_set_peer(exchange.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(exchange.get(), shared.key.data(), &sharedSize) != 1 ||
      sharedSize != shared.key.size())
    return false;
  // The ephemeral key comes first and the recipient's second. Sealing and opening must use the
  // same order, or they derive different keys from the same shared secret.
  std::array<unsigned char, 2 * kKeySize> salt{};
  std::memcpy(salt.data(), ephemeralPublic.data(), kKeySize);
  std::memcpy(salt.data() + kKeySize, recipientPublic.data(), kKeySize);
  PkeyContext hkdf(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  size_t outSize = out.size();
  // Hash, salt, key and context must all be set before the derive call. Its 44 bytes are used as
  // 32 of AES key followed by 12 of nonce, which is why the sealed text carries no nonce.
  return hkdf && EVP_PKEY_derive_init(hkdf.get()) == 1 &&
         EVP_PKEY_CTX_set_hkdf_md(hkdf.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_salt(hkdf.get(), salt.data(), int(salt.size())) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_key(hkdf.get(), shared.key.data(), int(shared.key.size())) == 1 &&
         EVP_PKEY_CTX_add1_hkdf_info(hkdf.get(),
                                     reinterpret_cast<const unsigned char*>(info.data()),
                                     int(info.size())) == 1 &&
         EVP_PKEY_derive(hkdf.get(), out.data(), &outSize) == 1 && outSize == out.size();
}

// Writes bytes under a temporary name in the folder of path with mode and
// owner, then links it into place; an existing file is left as it is (the
// first writer wins). Empty on success or when the file was already there.
std::string PlaceFile(const std::string& path, const unsigned char* bytes, size_t size, mode_t mode,
                      std::optional<uid_t> owner) {
  // The temporary name lies in the same folder because a hard link cannot cross file systems.
  std::string temporary = path + ".XXXXXX";
  Fd fd(mkstemp(temporary.data()));  // mode 0600
  if (fd.get() < 0)
    return SystemError("cannot create", path);
  std::string error;
  // fsync comes before the link, so the final name does not appear ahead of contents that have
  // been flushed.
  if (!WriteAll(fd.get(), bytes, size) || fsync(fd.get()) != 0)
    error = SystemError("cannot write", path);
  // Changing the owner is skipped when the file already belongs to the right user. If that user
  // has no passwd entry, the gid of -1 leaves the group as it is.
  if (error.empty() && owner && *owner != geteuid()) {
    const passwd* user = getpwuid(*owner);
    if (fchown(fd.get(), *owner, user != nullptr ? user->pw_gid : gid_t(-1)) != 0)
      error = SystemError("cannot give the key file to its user:", path);
  }
  // Owner and mode are settled while the file still has its temporary name, so nobody finds it
  // under path with the wrong ones.
  if (error.empty() && fchmod(fd.get(), mode) != 0)
    error = SystemError("cannot set the mode of", path);
  // link fails with EEXIST where rename would replace the file. That case counts as success, so a
  // caller must not assume that its own bytes are the ones in place.
  if (error.empty() && link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST)
    error = SystemError("cannot create", path);
  // Runs on success and failure alike. After a successful link the file lives on under path, and
  // any error text was built before this call can change errno.
  unlink(temporary.c_str());
  return error;
}

SecretResult Failure(std::string error) {
  return SecretResult{std::nullopt, std::move(error)};
}

// The old form with the symmetric key file.
SecretResult RevealLegacy(std::string_view stored, const std::string& keyPath) {
  // After the mark come 12 bytes of nonce, the ciphertext and 16 bytes of tag. Less than 28 bytes
  // is damage; exactly 28 is an empty password.
  std::optional<std::vector<unsigned char>> sealed = DecodeBase64(stored.substr(kMark.size()));
  if (!sealed || sealed->size() < kNonceSize + kTagSize)
    return Failure("the protected password is damaged");

  KeyHolder holder;
  if (std::string error = ReadKey(keyPath, holder.key); !error.empty())
    return Failure(error);

  const unsigned char* nonce = sealed->data();
  const unsigned char* cipher = nonce + kNonceSize;
  // GCM ciphertext is as long as its plain text: 40 decoded bytes leave 40 - 12 - 16 = 12.
  size_t cipherSize = sealed->size() - kNonceSize - kTagSize;
  std::array<unsigned char, kTagSize> tag{};
  std::memcpy(tag.data(), cipher + cipherSize, kTagSize);

  std::string plain(cipherSize, '\0');
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int final = 0;
  // The tag must be set before the final call, which does the comparison. Until that call succeeds
  // the bytes in plain are unverified and must not be returned.
  bool ok =
      context &&
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, holder.key.data(), nonce) ==
          1 &&
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                        cipher, int(cipherSize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + length,
                          &final) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Failure("the protected password does not match the key file " + keyPath);
  }
  return SecretResult{std::move(plain), {}};
}

// Returns the 32 raw bytes, not hex text, or an empty string when OpenSSL fails.
std::string Sha256(std::string_view bytes) {
  std::string digest(kDigestSize, '\0');
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                 EVP_sha256(), nullptr) != 1 ||
      size != kDigestSize)
    return {};
  return digest;
}

}  // namespace

// The CA file as the administrator named it (a link, such as one into
// /etc/ssl/certs, is followed); a FIFO or device is refused without blocking.
std::string ReadCaFile(const std::string& path, std::string& contents) {
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0)
    return SystemError("cannot open the CA file", path);
  struct stat info {};
  if (fstat(fd.get(), &info) != 0)
    return SystemError("cannot examine the CA file", path);
  // The size is tested before anything is read, so an oversized file costs no memory.
  if (!S_ISREG(info.st_mode) || size_t(info.st_size) > kMaxCaFileSize)
    return "the CA file " + path + " is no regular file of at most 16 MiB";
  char buffer[8192];
  while (true) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return SystemError("cannot read the CA file", path);
    if (n == 0)
      return {};
    // Appends, so the caller passes an empty string. The limit is tested again after each piece
    // because the file may grow after fstat; on an error the string may hold a part of it.
    contents.append(buffer, size_t(n));
    if (contents.size() > kMaxCaFileSize)
      return "the CA file " + path + " is no regular file of at most 16 MiB";
  }
}


// An environment value that is set but empty counts as unset. The path also decides the folder of
// the key pair and of the mark that retires the old forms.
std::string DefaultSecretKeyPath() {
  const char* own = std::getenv("KORVAL_SECRET_KEY");
  if (own != nullptr && *own != '\0')
    return own;
  return "/etc/KORVALdesk/secret.key";
}

std::string SealPrivateKeyPath(const std::string& keyPath) {
  return FileIn(keyPath, kPrivateName);
}

std::string SealPublicKeyPath(const std::string& keyPath) {
  return FileIn(keyPath, kPublicName);
}

// The three tests nest: bound text is also sealed, and sealed text is also protected. substr stops
// at the end of the text, so one shorter than a mark simply does not match.
bool IsProtected(std::string_view text) {
  return text.substr(0, kMark.size()) == kMark || IsSealed(text);
}

bool IsSealed(std::string_view text) {
  return text.substr(0, kSealMark.size()) == kSealMark || IsBound(text);
}

bool IsBound(std::string_view text) {
  return text.substr(0, kBoundMark.size()) == kBoundMark;
}

// Makes whichever half of the pair is missing, the private key first and the public one from it,
// and returns an empty string when both are in place. Repeating the call changes nothing then.
std::string EnsureSealKeys(const std::string& keyPath, std::optional<unsigned> owner) {
  const std::string privatePath = SealPrivateKeyPath(keyPath);
  const std::string publicPath = SealPublicKeyPath(keyPath);
  // A given owner wins; otherwise root hands the private key to the service's user if there is
  // one. Left empty, the key stays with the user who runs this.
  std::optional<uid_t> keyOwner;
  if (owner)
    keyOwner = uid_t(*owner);
  else if (geteuid() == 0)
    keyOwner = ServiceUid();
  struct stat info {};
  // lstat sees a dangling link as something present, so no key is made in its place. Errors other
  // than a missing file stop here instead of leading to a new key.
  if (lstat(privatePath.c_str(), &info) != 0) {
    if (errno != ENOENT)
      return SystemError("cannot examine the private key", privatePath);
    const std::string folder = ParentFolder(privatePath);
    // Makes one level only: if the folder above is missing too, this is an error. A folder that
    // already exists is fine.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
      return SystemError("cannot create the folder of the key pair", folder);
    Pkey fresh;
    {
      PkeyContext generate(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
      EVP_PKEY* made = nullptr;
      if (!generate || EVP_PKEY_keygen_init(generate.get()) != 1 ||
          EVP_PKEY_keygen(generate.get(), &made) != 1)
        return "no new key pair could be made";
      fresh.reset(made);
    }
    KeyHolder raw;
    size_t size = raw.key.size();
    if (EVP_PKEY_get_raw_private_key(fresh.get(), raw.key.data(), &size) != 1 ||
        size != raw.key.size())
      return "no new key pair could be made";
    if (std::string error = PlaceFile(privatePath, raw.key.data(), raw.key.size(), 0600, keyOwner);
        !error.empty())
      return error;
  }
  // Ends before the private key is read, so a user who may not read that key still succeeds when
  // both files exist.
  if (lstat(publicPath.c_str(), &info) == 0)
    return {};
  if (errno != ENOENT)
    return SystemError("cannot examine the public key", publicPath);
  // The public half is always made from the private key in place, so that a
  // program that lost the race for the private key writes the same public one.
  KeyHolder raw;
  if (std::string error = ReadPrivateKey(privatePath, raw.key); !error.empty())
    return "the public key " + publicPath + " is missing and cannot be made: " + error;
  Pkey key = PrivateFromBytes(raw.key);
  Key publicKey{};
  if (!key || !PublicBytes(key.get(), publicKey))
    return "the private key " + privatePath + " is not an X25519 key";
  // Readable by all, since sealing needs just this half. It is given no other owner and stays with
  // the user who makes it.
  return PlaceFile(publicPath, publicKey.data(), publicKey.size(), 0644, std::nullopt);
}

// Host "MX", port 25 and user "bob" without a CA file give the peer "mx:25 as bob" and the fields
// "mx", "25", "bob" and two empty ones. peer is for people; the fields enter the sealed text.
SealBinding MailPasswordBinding(std::string_view host, int32_t port, std::string_view user,
                                const std::string& caFile,
                                std::optional<std::string_view> caContents) {
  SealBinding binding;
  binding.purpose = "mail";
  std::string lowerHost(host);
  // Host names do not depend on case, so another spelling must not change the binding. Only A to Z
  // are changed, whatever the locale.
  for (char& c : lowerHost)
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  binding.peer = lowerHost + ":" + std::to_string(port) + " as " + std::string(user);
  std::string caDigest;
  // The digest ties the password to the contents of the CA file, not just its name: a file with
  // new contents gives another binding. Contents passed in are used without reading the file. A
  // read error is kept in binding.error, for sealing and opening to refuse on.
  if (!caFile.empty()) {
    binding.peer += " with the CA file " + caFile;
    std::string contents;
    if (caContents)
      caDigest = Sha256(*caContents);
    else if (std::string error = ReadCaFile(caFile, contents); !error.empty())
      binding.error = error;
    else
      caDigest = Sha256(contents);
  }
  // Number and order of the fields are part of the stored form; a missing CA file leaves its two
  // fields empty instead of dropping them.
  binding.fields = {lowerHost, std::to_string(port), std::string(user), caFile, caDigest};
  return binding;
}

SealBinding MonitorPasswordBinding() {
  SealBinding binding;
  binding.purpose = "monitor";
  binding.peer = "the bridge's monitor use";
  return binding;
}

// Each field follows its length in four bytes, high byte first, so that field borders count:
// "ab","c" and "a","bc" give different bytes. Both the digest and the associated data come from
// here, so a change makes stored "seal2:" passwords unreadable.
std::string BindingBytes(const SealBinding& binding) {
  std::string bytes(kBindingLabel);
  const auto add = [&bytes](const std::string& field) {
    const uint32_t size = uint32_t(field.size());
    bytes += char((size >> 24) & 0xFF);
    bytes += char((size >> 16) & 0xFF);
    bytes += char((size >> 8) & 0xFF);
    bytes += char(size & 0xFF);
    bytes += field;
  };
  add(binding.purpose);
  for (const std::string& field : binding.fields)
    add(field);
  return bytes;
}

// Answers without any key, because the digest of the binding stands in clear at the front of the
// sealed bytes. Empty means that the text is not of the bound form or is damaged, which differs
// from false, bound to something else.
std::optional<bool> IsBoundTo(std::string_view stored, const SealBinding& binding) {
  if (!IsBound(stored))
    return std::nullopt;
  const std::optional<std::vector<unsigned char>> sealed =
      DecodeBase64(stored.substr(kBoundMark.size()));
  if (!sealed || sealed->size() < kDigestSize + kKeySize + kTagSize)
    return std::nullopt;
  const std::string digest = Sha256(BindingBytes(binding));
  return std::memcmp(sealed->data(), digest.data(), kDigestSize) == 0;
}

// Needs just the public key, so a program that cannot open passwords can still store them. The
// steps are: public key, fresh ephemeral pair, derived AES key and nonce, encryption with the
// binding as associated data, Base64 behind the mark.
SecretResult ProtectSecret(std::string_view plain, const std::string& keyPath,
                           const SealBinding& binding) {
  if (!binding.error.empty())
    return Failure("the password is not sealed: " + binding.error);
  const std::string publicPath = SealPublicKeyPath(keyPath);
  struct stat info {};
  // Only a missing file leads to making the pair; any other trouble with the path is left for
  // ReadPublicKey to report.
  if (lstat(publicPath.c_str(), &info) != 0 && errno == ENOENT) {
    if (std::string error = EnsureSealKeys(keyPath); !error.empty())
      return Failure("there is no key to seal the password to (the installation makes it): " +
                     error);
  }
  Key recipient{};
  if (std::string error = ReadPublicKey(publicPath, recipient); !error.empty())
    return Failure(error);

  // A new pair for each sealing gives a new AES key and nonce, so the same password sealed twice
  // looks different. Its private half is not stored and is freed on return.
  Pkey ephemeral;
  {
    PkeyContext generate(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    EVP_PKEY* made = nullptr;
    if (!generate || EVP_PKEY_keygen_init(generate.get()) != 1 ||
        EVP_PKEY_keygen(generate.get(), &made) != 1)
      return Failure("no ephemeral key for the password");
    ephemeral.reset(made);
  }
  Key ephemeralPublic{};
  std::array<unsigned char, kKeySize + kNonceSize> derived{};
  // The recipient's key is passed twice: as the peer of the exchange and as the second half of the
  // salt.
  if (!PublicBytes(ephemeral.get(), ephemeralPublic) ||
      !DeriveSealKey(ephemeral.get(), recipient, ephemeralPublic, recipient, kBoundInfo, derived))
    return Failure("the password could not be sealed to " + publicPath);

  const std::string associated = BindingBytes(binding);
  const std::string digest = Sha256(associated);
  // Layout: digest 32, ephemeral public key 32, ciphertext, tag 16. A password of 8 bytes makes 88
  // bytes, thus 120 Base64 characters and 126 with the mark.
  std::vector<unsigned char> sealed(kDigestSize + kKeySize + plain.size() + kTagSize);
  std::memcpy(sealed.data(), digest.data(), kDigestSize);
  std::memcpy(sealed.data() + kDigestSize, ephemeralPublic.data(), kKeySize);
  unsigned char* cipher = sealed.data() + kDigestSize + kKeySize;
  unsigned char* tag = cipher + plain.size();
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int ignored = 0;
  int final = 0;
  // The associated data goes in first, through a null output, then the password. The tag exists
  // only after the final call, so it is fetched last.
  const bool ok = context &&
                  EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, derived.data(),
                                     derived.data() + kKeySize) == 1 &&
                  EVP_EncryptUpdate(context.get(), nullptr, &ignored,
                                    reinterpret_cast<const unsigned char*>(associated.data()),
                                    int(associated.size())) == 1 &&
                  EVP_EncryptUpdate(context.get(), cipher, &length,
                                    reinterpret_cast<const unsigned char*>(plain.data()),
                                    int(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(context.get(), cipher + length, &final) == 1 &&
                  size_t(length + final) == plain.size() &&
                  EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), tag) == 1;
  // Comes before the test of ok so that key and nonce are wiped after a failure too.
  OPENSSL_cleanse(derived.data(), derived.size());
  if (!ok)
    return Failure("the password could not be sealed");
  return SecretResult{std::string(kBoundMark) + EncodeBase64(sealed), {}};
}

// Finds out by really reading the key with all its checks, so a wrong mode or length answers false
// like a missing file. The bytes read are wiped on return.
bool CanRevealSealed(const std::string& keyPath) {
  KeyHolder holder;
  return ReadPrivateKey(SealPrivateKeyPath(keyPath), holder.key).empty();
}

bool OldFormsRetired(const std::string& keyPath) {
  struct stat info {};
  return lstat(FileIn(keyPath, kRetiredName).c_str(), &info) == 0;
}

// From here on RevealSecret refuses "seal1:" and "enc1:" texts under this folder, so passwords
// still in those forms must be sealed anew first. Calling it again does nothing.
std::string RetireOldForms(const std::string& keyPath) {
  if (OldFormsRetired(keyPath))
    return {};
  static constexpr unsigned char kNote[] = "the stored passwords are bound\n";
  return PlaceFile(FileIn(keyPath, kRetiredName), kNote, sizeof kNote - 1, 0644, std::nullopt);
}

// Sorts by mark: unmarked text is returned as it is, "enc1:" goes to RevealLegacy, and both sealed
// forms are opened below. The binding matters for "seal2:" alone.
SecretResult RevealSecret(std::string_view stored, const std::string& keyPath,
                          const SealBinding& binding) {
  if (!IsProtected(stored))
    return SecretResult{std::string(stored), {}};
  // Must stand before the branch to RevealLegacy, or "enc1:" texts would still open after the old
  // forms were retired.
  if (!IsBound(stored) && OldFormsRetired(keyPath))
    return Failure(
        "the stored password is of an older form, which no longer opens since the stored "
        "passwords were bound; store it again");
  if (!IsSealed(stored))
    return RevealLegacy(stored, keyPath);
  const bool bound = IsBound(stored);
  const std::string_view mark = bound ? kBoundMark : kSealMark;
  // "seal1:" has no digest in front, so its ephemeral key starts at 0 and its minimum is 48 bytes;
  // for "seal2:" these are 32 and 80.
  const size_t head = bound ? kDigestSize : 0;

  std::optional<std::vector<unsigned char>> sealed = DecodeBase64(stored.substr(mark.size()));
  if (!sealed || sealed->size() < head + kKeySize + kTagSize)
    return Failure("the sealed password is damaged");
  std::string associated;
  if (bound) {
    // An unreadable CA file is reported as such; otherwise its empty digest would look like a
    // password bound elsewhere.
    if (!binding.error.empty())
      return Failure("the sealed password cannot be checked: " + binding.error);
    associated = BindingBytes(binding);
    // Compared before the private key is opened, so a wrong binding is told apart from a wrong
    // key, even for a user who cannot read the key. The proof of the binding is still the GCM tag,
    // which covers the same bytes.
    if (std::memcmp(sealed->data(), Sha256(associated).data(), kDigestSize) != 0) {
      SecretResult elsewhere =
          Failure(binding.purpose == "mail" ? kMailBoundElsewhere : kMonitorBoundElsewhere);
      // Lets a caller tell this case from other failures without comparing texts.
      elsewhere.boundElsewhere = true;
      return elsewhere;
    }
  }

  const std::string privatePath = SealPrivateKeyPath(keyPath);
  KeyHolder privateBytes;
  if (std::string error = ReadPrivateKey(privatePath, privateBytes.key); !error.empty())
    return Failure(error);
  Pkey ours = PrivateFromBytes(privateBytes.key);
  Key ourPublic{};
  Key ephemeralPublic{};
  std::memcpy(ephemeralPublic.data(), sealed->data() + head, kKeySize);
  std::array<unsigned char, kKeySize + kNonceSize> derived{};
  // Mirror of the sealing side: our private key with the ephemeral public key gives the same
  // shared secret. Our public key is computed anew for the salt, so seal.pub is not needed to
  // open.
  if (!ours || !PublicBytes(ours.get(), ourPublic) ||
      !DeriveSealKey(ours.get(), ephemeralPublic, ephemeralPublic, ourPublic,
                     bound ? kBoundInfo : kSealInfo, derived))
    return Failure("the sealed password does not match the key pair of " + privatePath);

  const unsigned char* cipher = sealed->data() + head + kKeySize;
  // For a bound text of 88 bytes: 88 - 32 - 32 - 16 = 8 bytes of password.
  const size_t cipherSize = sealed->size() - head - kKeySize - kTagSize;
  std::array<unsigned char, kTagSize> tag{};
  std::memcpy(tag.data(), cipher + cipherSize, kTagSize);
  std::string plain(cipherSize, '\0');
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int ignored = 0;
  int final = 0;
  // Associated data must go in before the ciphertext, and only for the bound form: "seal1:" was
  // sealed without any, and adding some would make its tag fail.
  const bool ok =
      context &&
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, derived.data(),
                         derived.data() + kKeySize) == 1 &&
      (!bound || EVP_DecryptUpdate(context.get(), nullptr, &ignored,
                                   reinterpret_cast<const unsigned char*>(associated.data()),
                                   int(associated.size())) == 1) &&
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                        cipher, int(cipherSize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + length,
                          &final) == 1;
  OPENSSL_cleanse(derived.data(), derived.size());
  if (!ok) {
    // Decryption has already written unverified bytes into plain by the time the tag fails, so
    // they are wiped and not returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return Failure("the sealed password does not match the key pair of " + privatePath);
  }
  return SecretResult{std::move(plain), {}};
}

}  // namespace korval
