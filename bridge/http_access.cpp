/*
 * Decides whether a request may pass, with the cheap tests before the dear one: how the connection
 * came in, then whether the credentials match a digest already accepted, and only then a crypt
 * hash of the password. Configure sets the rules and empties what earlier checks remembered; until
 * it is called, every request passes. A check changes the remembered digests and failures without
 * a lock, so calls on one HttpAccess must not overlap.
 */
#include "bridge/http_access.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <cstring>

namespace korval::bridge {
namespace {

// Bounds both the memory for accepted credentials and the comparisons made for each request.
constexpr size_t kVerifiedKept = 8;
constexpr std::chrono::seconds kFailureInterval{1};

// A fixed 32 bytes lets credentials of any length be compared alike, and spares verified_ from
// holding the password itself.
std::array<uint8_t, 32> Digest(std::string_view text) {
  std::array<uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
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
    // Each character adds 6 bits, and a byte is taken once 8 are there. "TWE=" brings 19, 22 and
    // 4: after two characters 12 bits give "M" and leave 4, after the third 10 bits give "a" and
    // leave 2, which are dropped. Bits already used stay above and are masked off.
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

// The same request may be allowed once the client logs in or comes over TLS, so no cache may keep
// the refusal.
HttpResponse Refuse(int status, std::string text) {
  HttpResponse response = TextResponse(status, std::move(text));
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

}  // namespace

std::string CheckPasswordHash(std::string_view hash) {
  for (std::string_view prefix : {"$y$", "$6$", "$5$", "$2b$"}) {
    // Looks only at the prefix and at more than 8 characters after it; whether the rest is well
    // formed shows only when crypt_r uses it.
    if (hash.substr(0, prefix.size()) == prefix && hash.size() > prefix.size() + 8)
      return {};
  }
  return "not a password hash that the bridge takes (yescrypt \"$y$\", SHA-512 \"$6$\", "
         "SHA-256 \"$5$\" or bcrypt \"$2b$\"; make one with \"KORVALbridge --hash-password\")";
}

std::string HashPassword(std::string_view password) {
  struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  // Count 0 asks for the default cost, and the null bytes let the library draw the salt from the
  // system's random source. The setting is written into data, so it must outlive the call to
  // crypt_r.
  const char* salt = crypt_gensalt_rn("$y$", 0, nullptr, 0, data.setting, sizeof data.setting);
  if (salt == nullptr)
    return {};
  const std::string plain(password);
  const char* hash = crypt_r(plain.c_str(), salt, &data);
  // Failure shows as null or as text that does not begin with "$". The hash lies inside data, so
  // it is copied before the wipe below.
  std::string result = hash != nullptr && hash[0] == '$' ? hash : "";
  OPENSSL_cleanse(&data, sizeof data);
  return result;
}

bool IsLoopback(std::string_view peer) {
  // inet_pton needs a terminated string, which a string_view does not promise. Text that is no
  // numeric address, such as "localhost", gives false.
  const std::string text(peer);
  uint8_t bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1)
    return bytes[0] == 127;
  static constexpr uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return inet_pton(AF_INET6, text.c_str(), bytes) == 1 && std::memcmp(bytes, kOne, 16) == 0;
}

void HttpAccess::Configure(std::string user, std::string hash, bool tls) {
  user_ = std::move(user);
  hash_ = std::move(hash);
  required_ = !user_.empty() || !hash_.empty();
  hashUsable_ = !user_.empty() && CheckPasswordHash(hash_).empty();
  tls_ = tls;
  // Without this, credentials accepted under the old settings would go on passing after the
  // password changed.
  verified_.clear();
  lastFailure_.clear();
}

std::optional<HttpResponse> HttpAccess::Check(const HttpRequest& request, SteadyTime now) {
  const bool local = IsLoopback(request.peer);
  if (tls_ && !request.secure && !local)
    return Refuse(403, "this listener takes other hosts only over TLS: use https://\n");
  if (!Authenticates())
    return std::nullopt;
  // With a certificate such a request was already refused above, so only a listener without one
  // gets here, as the message says.
  if (!request.secure && !local) {
    return Refuse(403,
                  "basic authentication is taken only over TLS or from loopback, and this "
                  "listener has no certificate\n");
  }
  const std::string* header = request.Header("authorization");
  // The length test keeps begin() + 6 within the header and asks for at least one character after
  // the scheme. Setting bit 0x20 folds case, so "BASIC " is accepted too.
  if (header != nullptr && header->size() > 6 &&
      std::equal(header->begin(), header->begin() + 6, "Basic ",
                 [](char a, char b) { return (a | 0x20) == (b | 0x20); }) &&
      Verify(std::string_view(*header).substr(6), request.peer, now)) {
    return std::nullopt;
  }
  HttpResponse response = Refuse(401, "authentication required\n");
  response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"KORVALbridge\", charset=\"UTF-8\"");
  return response;
}

bool HttpAccess::Verify(std::string_view credentials, const std::string& peer, SteadyTime now) {
  while (!credentials.empty() && credentials.front() == ' ')
    credentials.remove_prefix(1);
  const auto digest = Digest(credentials);
  // This comes before the failure limit, so a client already accepted still gets in while another
  // behind the same address sends wrong passwords.
  for (const auto& known : verified_) {
    if (CRYPTO_memcmp(known.data(), digest.data(), digest.size()) == 0)
      return true;
  }
  const auto decoded = hashUsable_ ? DecodeBase64(credentials) : std::nullopt;
  if (!decoded)
    return false;
  // The first colon divides, so a password may contain colons: "ups:a:b" is user "ups" with
  // password "a:b".
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos)
    return false;
  // For a second after a failure even the right password is refused from that address unless its
  // digest is remembered. The refusal does not renew the wait: after a failure at 10.0 s, a try at
  // 10.4 s is refused and one at 11.0 s is hashed.
  if (auto it = lastFailure_.find(peer);
      it != lastFailure_.end() && now - it->second < kFailureInterval) {
    return false;
  }
  const std::string user = decoded->substr(0, colon);
  const std::string password = decoded->substr(colon + 1);
  bool right = false;
  {
    struct crypt_data data;
    std::memset(&data, 0, sizeof data);
    // The stored hash serves as the setting, from which crypt_r takes method, cost and salt. Its
    // result lies inside data, so the comparison has to come before the wipe; the lengths are
    // compared first because CRYPTO_memcmp reads exactly the given number of bytes.
    const char* hash = crypt_r(password.c_str(), hash_.c_str(), &data);
    right = hash != nullptr && std::strlen(hash) == hash_.size() &&
            CRYPTO_memcmp(hash, hash_.data(), hash_.size()) == 0;
    OPENSSL_cleanse(&data, sizeof data);
  }
  // The user name is compared only after the hash has been computed, so an unknown user costs the
  // same hash as a wrong password.
  right = right && user.size() == user_.size() &&
          CRYPTO_memcmp(user.data(), user_.data(), user.size()) == 0;
  if (!right) {
    // The map holds one entry per address that failed lately, no more.
    for (auto it = lastFailure_.begin(); it != lastFailure_.end();)
      it = now - it->second >= kFailureInterval ? lastFailure_.erase(it) : std::next(it);
    lastFailure_[peer] = now;
    return false;
  }
  // The front entry is the one accepted longest ago, however recently it was used; its client pays
  // for one more hash and is then remembered again.
  if (verified_.size() >= kVerifiedKept)
    verified_.erase(verified_.begin());
  verified_.push_back(digest);
  return true;
}

}  // namespace korval::bridge
