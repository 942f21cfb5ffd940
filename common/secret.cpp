// The protected password form. The key is 32 random bytes in a file of its
// own; the stored text is "enc1:" + Base64(nonce | cipher text | tag) of
// AES-256-GCM. The key file is made once, atomically (written under a
// temporary name and linked into place), so two programs that need it at the
// same moment end up with the same key.
#include "common/secret.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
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
constexpr size_t kKeySize = 32;
// The nonce and tag sizes fix the layout of the sealed bytes. ProtectSecret and RevealSecret both
// compute their offsets from them, so changing one makes text that is already stored unreadable.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr const char* kKeyGroup = "korval";

using Key = std::array<unsigned char, kKeySize>;

// Wipes the key from memory when it goes out of scope.
struct KeyHolder {
  Key key{};
  // OPENSSL_cleanse is used because a plain memset on memory about to die may be optimized away.
  ~KeyHolder() { OPENSSL_cleanse(key.data(), key.size()); }
};

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Owns one descriptor and closes it at the end of the scope, which covers the early error returns.
// Copying is deleted so that no descriptor is closed twice; a negative value from a failed open is
// left alone.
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
  int fd_;
};

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs up to three bytes into a 24-bit group and emits it as four 6-bit digits. The single byte
// 0x4D makes the group 0x4D0000, whose first digits are 19 and 16, so the result is "TQ==".
std::string EncodeBase64(const std::vector<unsigned char>& bytes) {
  std::string out;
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

// Gives -1 for '=' as well, so DecodeBase64 has to deal with padding before it calls this.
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
      // Padding may stand only in the last two places of the last group. It shifts in six zero
      // bits, so the real digits keep their position in the group.
      if (c == '=' && last && j >= 2) {
        ++pad;
        group <<= 6;
        continue;
      }
      int value = Base64Value(c);
      // A digit after padding is refused, as in "TQ=A".
      if (value < 0 || pad > 0)
        return std::nullopt;
      group = (group << 6) | uint32_t(value);
    }
    out.push_back((group >> 16) & 0xFF);
    // Each padding sign takes away one byte: "TQ==" yields one byte, a group with a single '='
    // yields two.
    if (pad < 2)
      out.push_back((group >> 8) & 0xFF);
    if (pad < 1)
      out.push_back(group & 0xFF);
  }
  return out;
}

// Reads errno, so it must be called straight after the call that failed.
std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// A key file must be a regular file of its owner (root or this user) that
// no one outside its group can read and only its owner can write.
std::string CheckKeyFile(int fd, const std::string& path) {
  struct stat info {};
  // The open descriptor is examined, not the path, so the checks hold for the very file that
  // ReadKey goes on to read even if the name is replaced meanwhile.
  if (fstat(fd, &info) != 0)
    return SystemError("cannot examine the key file", path);
  if (!S_ISREG(info.st_mode))
    return "the key file " + path + " is not a regular file";
  if (info.st_uid != 0 && info.st_uid != geteuid())
    return "the key file " + path + " belongs to another user; refused";
  // Reading by the group is allowed, so the mode 0640 that CreateKey sets passes, while 0644 is
  // refused and reported as 644.
  if (info.st_mode & (S_IWGRP | S_IWOTH | S_IROTH | S_IXOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", unsigned(info.st_mode & 0777));
    return "the key file " + path + " has mode " + mode +
           ", which lets others read or write it; refused";
  }
  return {};
}

// An empty return means success, as in the other helpers here that return an error text; key is
// filled only then. O_NOFOLLOW makes the open fail when the last part of the path is a symbolic
// link.
std::string ReadKey(const std::string& path, Key& key) {
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0)
    return SystemError("cannot open the key file", path);
  if (std::string error = CheckKeyFile(fd.get(), path); !error.empty())
    return error;
  // One byte more than a key, so that a file that is too long shows up as a total of 33 instead of
  // passing for 32.
  std::array<unsigned char, kKeySize + 1> buffer{};
  size_t total = 0;
  while (total < buffer.size()) {
    ssize_t n = read(fd.get(), buffer.data() + total, buffer.size() - total);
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
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return error;
}

// write may take only part of the bytes, so the loop goes on from where it stopped. A result of
// zero counts as failure, or the loop could spin for ever.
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

// "secret.key" gives ".", "/secret.key" gives "/" and "/etc/KORVALdesk/secret.key" gives
// "/etc/KORVALdesk".
std::string ParentFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

// Writes a new key under a temporary name and links it into place; when
// another program linked its key first, that key is the one used.
std::string CreateKey(const std::string& path) {
  std::string folder = ParentFolder(path);
  // Only the last folder is made; the one above it must exist. EEXIST is the usual case and no
  // error.
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    return SystemError("cannot create the folder of the key file", folder);
  std::string temporary = path + ".XXXXXX";
  // mkstemp writes the name it chose into temporary, which link and unlink need later. The file
  // lies beside path because a hard link cannot cross file systems.
  Fd fd(mkstemp(temporary.data()));  // mode 0600
  if (fd.get() < 0)
    return SystemError("cannot create the key file", path);
  KeyHolder fresh;
  std::string error;
  if (RAND_bytes(fresh.key.data(), int(fresh.key.size())) != 1)
    error = "no random bytes for a new key";
  else if (!WriteAll(fd.get(), fresh.key.data(), fresh.key.size()) || fsync(fd.get()) != 0)
    error = SystemError("cannot write the key file", path);
  if (error.empty()) {
    // Without such a group on the machine the file keeps the group it was created with. The owner
    // value -1 leaves the owner unchanged.
    if (const group* korval = getgrnam(kKeyGroup)) {
      if (fchown(fd.get(), uid_t(-1), korval->gr_gid) != 0)
        error = SystemError("cannot give the key file to group korval:", path);
    }
  }
  // Comes after the change of group, so the old group is not given read access before the korval
  // group takes its place.
  if (error.empty() && fchmod(fd.get(), 0640) != 0)
    error = SystemError("cannot set the mode of the key file", path);
  // link never replaces an existing name, as rename would, so the first key stays. The bytes were
  // flushed before this, so path does not name a half-written key.
  if (error.empty() && link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST)
    error = SystemError("cannot create the key file", path);
  // Removes just the temporary name, on failure too; a key that was linked lives on under path.
  unlink(temporary.c_str());
  return error;
}

std::string LoadOrCreateKey(const std::string& path, Key& key) {
  struct stat info {};
  // lstat does not follow links, so a dangling link counts as present: no key is created, and
  // ReadKey then fails to open it.
  if (lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT)
      return SystemError("cannot examine the key file", path);
    if (std::string error = CreateKey(path); !error.empty())
      return error;
  }
  // The key is read back even after CreateKey succeeded, because the file may hold another
  // program's key.
  return ReadKey(path, key);
}

SecretResult Failure(std::string error) {
  return SecretResult{std::nullopt, std::move(error)};
}

}  // namespace

std::string DefaultSecretKeyPath() {
  const char* own = std::getenv("KORVAL_SECRET_KEY");
  // A variable that is set but empty counts as not set.
  if (own != nullptr && *own != '\0')
    return own;
  return "/etc/KORVALdesk/secret.key";
}

bool IsProtected(std::string_view text) {
  // substr shortens the count for a text shorter than the mark, which then simply compares
  // unequal.
  return text.substr(0, kMark.size()) == kMark;
}

// Creates the key file when there is none. Each call draws a new nonce, since GCM must not use one
// twice with the same key, so equal passwords give different stored texts.
SecretResult ProtectSecret(std::string_view plain, const std::string& keyPath) {
  KeyHolder holder;
  if (std::string error = LoadOrCreateKey(keyPath, holder.key); !error.empty())
    return Failure(error);

  // One buffer holds all three parts: an 8-byte password takes 12 + 8 + 16 = 36 bytes, which
  // become 48 Base64 characters, 53 with the mark.
  std::vector<unsigned char> sealed(kNonceSize + plain.size() + kTagSize);
  unsigned char* nonce = sealed.data();
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + plain.size();
  if (RAND_bytes(nonce, int(kNonceSize)) != 1)
    return Failure("no random bytes for a nonce");

  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int final = 0;
  // The order matters: the null test guards the later calls, and the tag can be fetched only after
  // the final step. GCM does not pad, so the cipher text must be as long as the plain text.
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, holder.key.data(), nonce) !=
          1 ||
      EVP_EncryptUpdate(context.get(), cipher, &length,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), cipher + length, &final) != 1 ||
      size_t(length + final) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), tag) != 1)
    return Failure("the password could not be protected");
  return SecretResult{std::string(kMark) + EncodeBase64(sealed), {}};
}

SecretResult RevealSecret(std::string_view stored, const std::string& keyPath) {
  // Text without the mark is handed back unchanged, without touching the key file.
  if (!IsProtected(stored))
    return SecretResult{std::string(stored), {}};

  std::optional<std::vector<unsigned char>> sealed = DecodeBase64(stored.substr(kMark.size()));
  // 28 bytes is the sealed form of an empty password. Anything shorter would make the subtraction
  // for cipherSize wrap around.
  if (!sealed || sealed->size() < kNonceSize + kTagSize)
    return Failure("the protected password is damaged");

  KeyHolder holder;
  // ReadKey, not LoadOrCreateKey: a newly made key could not open text sealed with an earlier one.
  if (std::string error = ReadKey(keyPath, holder.key); !error.empty())
    return Failure(error);

  const unsigned char* nonce = sealed->data();
  const unsigned char* cipher = nonce + kNonceSize;
  size_t cipherSize = sealed->size() - kNonceSize - kTagSize;
  std::array<unsigned char, kTagSize> tag{};
  std::memcpy(tag.data(), cipher + cipherSize, kTagSize);

  std::string plain(cipherSize, '\0');
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  int final = 0;
  // The final step checks the tag, which must be set before it. Until it succeeds, the bytes in
  // plain are unverified and must not be returned.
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
    // The update step may already have written decrypted bytes, so they are wiped before the
    // failure is reported.
    OPENSSL_cleanse(plain.data(), plain.size());
    return Failure("the protected password does not match the key file " + keyPath);
  }
  return SecretResult{std::move(plain), {}};
}

}  // namespace korval
