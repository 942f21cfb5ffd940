// Who holds a UDP port on this machine (in this network namespace): the
// sockets bound to a local port, from the kernel's socket tables
// (/proc/net/udp and /proc/net/udp6), against the sockets that one process
// holds open (its descriptors in /proc/PID/fd). So a program can tell a
// child whose port another process took from one that holds it, without
// walking every process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace korval::platform {

// The socket inodes of the rows of one socket table (the text of
// /proc/net/udp or /proc/net/udp6) whose local port is port. Rows that do
// not read are skipped.
std::vector<uint64_t> SocketsOnPort(std::string_view table, uint16_t port);

enum class PortHolder {
  Nobody,   // no socket is bound to the port
  Process,  // the process holds a socket bound to it (perhaps others do too)
  Other,    // sockets are bound to it, none of them the process's
};
// Who holds UDP port (IPv4 or IPv6) compared with process pid.
PortHolder WhoHoldsUdpPort(uint16_t port, pid_t pid);

}  // namespace korval::platform
