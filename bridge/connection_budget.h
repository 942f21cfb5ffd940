// How many clients each listener takes, so that no one user of this machine
// and no one remote network can keep the others out. A client whose socket
// is on this machine (loopback) is counted by the local user that owns that
// socket; a remote one by its network (/24 of IPv4, /64 of IPv6). Places are
// kept back for the trusted: root, the members of the data root's group and
// the users named in root's settings on this machine, the hosts named there
// from elsewhere; everyone else shares what is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korval::bridge {

struct BudgetLimits {
  size_t total = 256;          // clients of one listener
  size_t perUser = 16;         // of one local user (uid)
  size_t perNetwork = 32;      // of one remote /24 or /64
  size_t reservedUsers = 32;   // places only trusted local users may take
  size_t reservedHosts = 32;   // places only the reserved remote hosts may take
};

// Who a client is for the budget.
struct BudgetClient {
  bool local = false;     // its socket is on this machine
  uint32_t uid = 0;       // local: the user owning its socket
  std::string network;    // remote: "192.0.2.0/24", "2001:db8:0:1::/64"
  bool reserved = false;  // a trusted local user, or a reserved remote host

  // The key that its share is counted under.
  std::string Share() const;
};

enum class Admission { Admitted, Full, OverShare };

// One per listener.
class ConnectionBudget {
 public:
  ConnectionBudget() = default;
  explicit ConnectionBudget(BudgetLimits limits) : limits_(limits) {}

  // Counts the client when it is admitted.
  Admission Admit(const BudgetClient& client);
  // A client admitted before has gone.
  void Release(const BudgetClient& client);
  size_t Open() const { return open_; }
  const BudgetLimits& Limits() const { return limits_; }

 private:
  // Places taken from those that nobody has reserved.
  size_t SharedTaken(size_t ordinary, size_t users, size_t hosts) const;

  BudgetLimits limits_;
  std::map<std::string, size_t> shares_;
  size_t open_ = 0;
  size_t ordinary_ = 0;  // clients that are neither trusted users nor reserved hosts
  size_t users_ = 0;     // trusted local users
  size_t hosts_ = 0;     // reserved remote hosts
};

// The limits in force: root's ceilings, lowered (never raised) by the values
// of the data root's settings; each reserve at most a quarter of the total,
// and no places kept for reserved hosts when none is named.
BudgetLimits EffectiveLimits(const BudgetLimits& ceilings, size_t maxConnections,
                             size_t maxConnectionsPerAddress, bool reservedHostsNamed);

// The network a remote client is counted by ("a.b.c.0/24", or the first 64
// bits of an IPv6 address and "::/64"); the text itself when it is no address.
std::string NetworkOf(std::string_view peer);

}  // namespace korval::bridge
