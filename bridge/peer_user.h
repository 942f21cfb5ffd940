// Which local user a client of this machine is: the uid that owns the
// client's own end of the TCP connection, asked of the kernel through
// sock_diag (NETLINK_SOCK_DIAG, inet_diag), else read from /proc/net/tcp and
// /proc/net/tcp6. A remote client has no socket here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korval::bridge {

struct SocketEnd {
  std::string address;  // numeric; an IPv4 address mapped into IPv6 as IPv4
  uint16_t port = 0;
};

// The uid owning the socket of this machine whose own end is client and
// whose other end is server; nullopt when there is none (a remote client)
// or neither way of asking works.
std::optional<uint32_t> LocalSocketOwner(const SocketEnd& client, const SocketEnd& server);

// The same, read from the text of /proc/net/tcp or /proc/net/tcp6 (tests).
std::optional<uint32_t> SocketOwnerInTable(std::string_view table, const SocketEnd& client,
                                           const SocketEnd& server);

// The users of this machine that keep their reserved places: root, every
// member of the group gid (by the group's list or as their own group), and
// the names (or numeric uids) in reserved. unknown gets the names that are
// no user.
std::set<uint32_t> TrustedUsers(gid_t gid, const std::vector<std::string>& reserved,
                                std::vector<std::string>& unknown);

}  // namespace korval::bridge
