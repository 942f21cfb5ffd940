// Who may read the HTTP listener, checked once for every request before any
// route: with a certificate set, other hosts must come over TLS; with a user
// and a password hash set, every request must carry them as HTTP basic
// authentication, which is taken only over TLS or from loopback, so that a
// password never crosses a network in the clear.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/http.h"

namespace korval::bridge {

// A password hash in the form of crypt(3) that the bridge takes: yescrypt
// ("$y$"), SHA-512 ("$6$"), SHA-256 ("$5$") or bcrypt ("$2b$"); empty when it
// is one of them, else why not.
std::string CheckPasswordHash(std::string_view hash);
// A yescrypt hash of password with a fresh salt; empty when the system
// cannot make one.
std::string HashPassword(std::string_view password);

// True for 127.0.0.0/8 and ::1 (peer as numeric text).
bool IsLoopback(std::string_view peer);

// True when password is the one that hash (crypt(3)) was made of; slow on
// purpose, so the bridge calls it on its hash worker. A password with a NUL
// or another control character is never right.
bool PasswordMatches(const std::string& password, const std::string& hash);

// What becomes of one request.
struct AccessCheck {
  enum class Kind { Pass, Refuse, Verify };
  Kind kind = Kind::Pass;
  HttpResponse refusal;  // Refuse
  // Verify: the password to try against Hash() (off the loop), then
  // Remember(digest) when it is right.
  std::string password;
  std::array<uint8_t, 32> digest{};
};

class HttpAccess {
 public:
  HttpAccess();
  // user and hash empty: no authentication; either set: every request must
  // log in, and with a hash that does not read nobody can. tls: the listener
  // has a certificate.
  void Configure(std::string user, std::string hash, bool tls);
  bool Authenticates() const { return required_; }
  const std::string& Hash() const { return hash_; }

  // Decides what it can at once: the rules of TLS and loopback, a missing or
  // malformed login, a user name or password with a control character, and a
  // login remembered as right, which is never hashed again. Otherwise the
  // password must be tried (Verify).
  AccessCheck Check(const HttpRequest& request);
  // A login found right is remembered as a keyed digest (HMAC-SHA256 with a
  // key of this process), never the password: the newest few.
  void Remember(const std::array<uint8_t, 32>& digest);
  // 401 with the challenge.
  static HttpResponse Challenge();

  // Check and, when needed, the hash on the caller's thread (tests):
  // nullopt when the request may go on to its route, else the answer.
  std::optional<HttpResponse> CheckNow(const HttpRequest& request);

 private:
  std::string user_;
  std::string hash_;
  bool required_ = false;
  bool hashUsable_ = false;
  bool tls_ = false;
  std::array<uint8_t, 32> key_{};
  std::vector<std::array<uint8_t, 32>> verified_;
};

}  // namespace korval::bridge
