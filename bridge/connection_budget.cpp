/*
 * Counts the open clients of a listener and decides whether one more fits. Admit tests a client
 * against the total, then the unreserved places, then the share of its uid or network, and counts
 * it only when all pass. Release undoes that count, so it must be called once for each admitted
 * client, with the same field values. No locking is done here, so calls on one budget must not
 * overlap.
 */
#include "bridge/connection_budget.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace korval::bridge {

std::string BudgetClient::Share() const {
  return local ? "uid " + std::to_string(uid) : network;
}

size_t ConnectionBudget::SharedTaken(size_t ordinary, size_t users, size_t hosts) const {
  // The trusted take their reserve first and the shared places only beyond it.
  return ordinary + (users > limits_.reservedUsers ? users - limits_.reservedUsers : 0) +
         (hosts > limits_.reservedHosts ? hosts - limits_.reservedHosts : 0);
}

Admission ConnectionBudget::Admit(const BudgetClient& client) {
  if (open_ >= limits_.total)
    return Admission::Full;
  const size_t reserves = limits_.reservedUsers + limits_.reservedHosts;
  // With the default limits 256 - 64 leaves 192 shared places; 40 trusted users take 8 of them.
  // The test keeps the unsigned subtraction from wrapping.
  const size_t shared = limits_.total > reserves ? limits_.total - reserves : 0;
  // The new counts are tried on copies, so a refusal changes nothing.
  size_t ordinary = ordinary_, users = users_, hosts = hosts_;
  if (!client.reserved)
    ++ordinary;
  else if (client.local)
    ++users;
  else
    ++hosts;
  if (SharedTaken(ordinary, users, hosts) > shared)
    return Admission::Full;
  const std::string key = client.Share();
  const size_t share = client.local ? limits_.perUser : limits_.perNetwork;
  auto it = shares_.find(key);
  if (it != shares_.end() && it->second >= share)
    return Admission::OverShare;
  // A limit of zero needs its own test, since a client without an entry passes the one above.
  if (share == 0)
    return Admission::OverShare;
  ++shares_[key];
  ordinary_ = ordinary;
  users_ = users;
  hosts_ = hosts;
  ++open_;
  return Admission::Admitted;
}

void ConnectionBudget::Release(const BudgetClient& client) {
  auto it = shares_.find(client.Share());
  if (it == shares_.end())
    return;
  // Erasing at zero keeps the map to shares in use.
  if (--it->second == 0)
    shares_.erase(it);
  --open_;
  size_t& kind = !client.reserved ? ordinary_ : client.local ? users_ : hosts_;
  --kind;
}

BudgetLimits EffectiveLimits(const BudgetLimits& ceilings, size_t maxConnections,
                             size_t maxConnectionsPerAddress, bool reservedHostsNamed) {
  BudgetLimits limits = ceilings;
  limits.total = std::min(ceilings.total, maxConnections);
  limits.perUser = std::min(ceilings.perUser, maxConnectionsPerAddress);
  limits.perNetwork = std::min(ceilings.perNetwork, maxConnectionsPerAddress);
  // A total of 100 caps each reserve at 25, so at least 50 places stay shared.
  limits.reservedUsers = std::min(ceilings.reservedUsers, limits.total / 4);
  limits.reservedHosts = reservedHostsNamed ? std::min(ceilings.reservedHosts, limits.total / 4) : 0;
  return limits;
}

std::string NetworkOf(std::string_view peer) {
  const std::string text(peer);
  std::array<uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
           std::to_string(bytes[2]) + ".0/24";
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    // Clearing the last 8 bytes gives all hosts of one /64 the same key.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    char out[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
    return std::string(out) + "/64";
  }
  return text;
}

}  // namespace korval::bridge
