/*
 * Decides whether a request may go on to its route. Check settles whatever needs no password hash;
 * for the rest it returns Verify with the password and a digest. The caller then runs
 * PasswordMatches against Hash() and, on success, hands the digest to Remember, so that the same
 * login passes at once next time. CheckNow takes these steps in one go on the calling thread.
 */
#include "bridge/http_access.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace korval::bridge {
namespace {

constexpr size_t kVerifiedKept = 8;

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and count
    // as control characters.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// RFC 4648 base64 as basic authentication sends it; nullopt when it is not.
std::optional<std::string> DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=')
    text.remove_suffix(1);
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0)
      return std::nullopt;
    // Old bits may run off the top: at most 12 are pending at a time. "QQ" gives 16 and 16, so
    // bits is 1040 and count 12; shifted right by 4 that is 65, "A", and the last 4 bits are
    // dropped. A single "Q" leaves count at 6 and is refused below.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  if (count >= 6)
    return std::nullopt;  // a lone sixth of a byte
  return out;
}

HttpResponse Refuse(int status, std::string text) {
  HttpResponse response = TextResponse(status, std::move(text));
  // Keeps a cache from storing the refusal and showing it again after a good login.
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

}  // namespace

std::string CheckPasswordHash(std::string_view hash) {
  for (std::string_view prefix : {"$y$", "$6$", "$5$", "$2b$"}) {
    // Looks at the form only: "$6$" needs at least 9 more characters, and whether crypt can use
    // them shows when a password is tried.
    if (hash.substr(0, prefix.size()) == prefix && hash.size() > prefix.size() + 8)
      return {};
  }
  return "not a password hash that the bridge takes (yescrypt \"$y$\", SHA-512 \"$6$\", "
         "SHA-256 \"$5$\" or bcrypt \"$2b$\"; make one with \"KORVALbridge --hash-password\")";
}

std::string HashPassword(std::string_view password) {
  struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  // With no random bytes passed in, the library draws the salt from the system; a count of 0 takes
  // its default cost.
  const char* salt = crypt_gensalt_rn("$y$", 0, nullptr, 0, data.setting, sizeof data.setting);
  if (salt == nullptr)
    return {};
  const std::string plain(password);
  const char* hash = crypt_r(plain.c_str(), salt, &data);
  // crypt_r may report failure by a string starting with "*" instead of null, hence the test for
  // "$". The hash lies inside data, so it is copied before data is wiped.
  std::string result = hash != nullptr && hash[0] == '$' ? hash : "";
  OPENSSL_cleanse(&data, sizeof data);
  return result;
}

bool IsLoopback(std::string_view peer) {
  const std::string text(peer);
  uint8_t bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1)
    return bytes[0] == 127;
  static constexpr uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return inet_pton(AF_INET6, text.c_str(), bytes) == 1 && std::memcmp(bytes, kOne, 16) == 0;
}

bool PasswordMatches(const std::string& password, const std::string& hash) {
  if (HasControl(password) || password.size() != std::strlen(password.c_str()))
    return false;
  struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* made = crypt_r(password.c_str(), hash.c_str(), &data);
  // The lengths must agree first, because CRYPTO_memcmp reads hash.size() bytes of made. Its time
  // does not depend on where the two differ.
  const bool right = made != nullptr && std::strlen(made) == hash.size() &&
                     CRYPTO_memcmp(made, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(&data, sizeof data);
  return right;
}

HttpAccess::HttpAccess() {
  // Throws rather than start without a random key; as the key is new for each object, a digest
  // means nothing to another one.
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1)
    throw std::runtime_error("no random key for the remembered logins");
}

void HttpAccess::Configure(std::string user, std::string hash, bool tls) {
  user_ = std::move(user);
  hash_ = std::move(hash);
  // Either setting turns authentication on, but a login needs both. With user "op" and an empty
  // hash, required_ is true and hashUsable_ false, so no credentials get past Check.
  required_ = !user_.empty() || !hash_.empty();
  hashUsable_ = !user_.empty() && CheckPasswordHash(hash_).empty();
  tls_ = tls;
  // Logins remembered under the former settings must not outlive them.
  verified_.clear();
}

HttpResponse HttpAccess::Challenge() {
  HttpResponse response = Refuse(401, "authentication required\n");
  response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"KORVALbridge\", charset=\"UTF-8\"");
  return response;
}

AccessCheck HttpAccess::Check(const HttpRequest& request) {
  AccessCheck check;
  auto refuse = [&check](HttpResponse response) {
    check.kind = AccessCheck::Kind::Refuse;
    check.refusal = std::move(response);
    return check;
  };
  const bool local = IsLoopback(request.peer);
  // Stands before the test for authentication, so the TLS rule holds even when no login is set.
  if (tls_ && !request.secure && !local)
    return refuse(Refuse(403, "this listener takes other hosts only over TLS: use https://\n"));
  if (!Authenticates())
    return check;
  if (!request.secure && !local) {
    return refuse(Refuse(403,
                         "basic authentication is taken only over TLS or from loopback, and this "
                         "listener has no certificate\n"));
  }
  const std::string* header = request.Header("authorization");
  // The length test protects begin() + 6; setting bit 0x20 folds the case, so "basic " is taken as
  // well.
  if (header == nullptr || header->size() <= 6 ||
      !std::equal(header->begin(), header->begin() + 6, "Basic ",
                  [](char a, char b) { return (a | 0x20) == (b | 0x20); }))
    return refuse(Challenge());
  std::string_view credentials = std::string_view(*header).substr(6);
  while (!credentials.empty() && credentials.front() == ' ')
    credentials.remove_prefix(1);
  const auto decoded = hashUsable_ ? DecodeBase64(credentials) : std::nullopt;
  if (!decoded)
    return refuse(Challenge());
  // The first colon divides: "op:a:b" is user "op" with password "a:b".
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos)
    return refuse(Challenge());
  const std::string_view user = std::string_view(*decoded).substr(0, colon);
  const std::string_view password = std::string_view(*decoded).substr(colon + 1);
  // crypt(3) would stop at a NUL and take "right\0anything" for "right".
  if (HasControl(user) || HasControl(password))
    return refuse(Challenge());
  unsigned int size = 0;
  // Covers user and password together, so a match below vouches for both and the user name need
  // not be compared first.
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(decoded->data()), decoded->size(),
       check.digest.data(), &size);
  for (const auto& known : verified_) {
    if (CRYPTO_memcmp(known.data(), check.digest.data(), check.digest.size()) == 0)
      return check;
  }
  if (user.size() != user_.size() || CRYPTO_memcmp(user.data(), user_.data(), user.size()) != 0)
    return refuse(Challenge());
  // The digest is already filled in and travels with the password, ready for Remember.
  check.kind = AccessCheck::Kind::Verify;
  check.password = std::string(password);
  return check;
}

void HttpAccess::Remember(const std::array<uint8_t, 32>& digest) {
  for (const auto& known : verified_) {
    // Two requests with the same login can both be sent to Verify before either is remembered; the
    // second adds nothing.
    if (known == digest)
      return;
  }
  if (verified_.size() >= kVerifiedKept)
    verified_.erase(verified_.begin());
  verified_.push_back(digest);
}

std::optional<HttpResponse> HttpAccess::CheckNow(const HttpRequest& request) {
  AccessCheck check = Check(request);
  if (check.kind == AccessCheck::Kind::Refuse)
    return check.refusal;
  if (check.kind == AccessCheck::Kind::Verify) {
    // Only a right password reaches Remember; a wrong one gets the same 401 as a malformed login.
    if (!PasswordMatches(check.password, hash_))
      return Challenge();
    Remember(check.digest);
  }
  return std::nullopt;
}

}  // namespace korval::bridge
