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
#include "common/base/clock.h"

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

class HttpAccess {
 public:
  // user and hash empty: no authentication; either set: every request must
  // log in, and with a hash that does not read nobody can. tls: the listener
  // has a certificate.
  void Configure(std::string user, std::string hash, bool tls);
  bool Authenticates() const { return required_; }

  // nullopt when the request may go on to its route, else the answer.
  std::optional<HttpResponse> Check(const HttpRequest& request, SteadyTime now);

 private:
  bool Verify(std::string_view credentials, const std::string& peer, SteadyTime now);

  std::string user_;
  std::string hash_;
  bool required_ = false;
  bool hashUsable_ = false;
  bool tls_ = false;
  // Digests of credentials already found right, so that a poller asking every
  // second does not pay a password hash each time (the newest few).
  std::vector<std::array<uint8_t, 32>> verified_;
  // A wrong password costs a hash; from one address at most one a second is
  // tried, the others are refused without.
  std::map<std::string, SteadyTime> lastFailure_;
};

}  // namespace korval::bridge
