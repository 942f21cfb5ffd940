/*
 * Finds the uid behind a local TCP connection and works out which users count as trusted.
 * LocalSocketOwner turns both ends into raw kernel form, asks netlink through AskSockDiag, and
 * falls back to the text of the /proc table, which SocketOwnerInTable searches. Both ways look for
 * the client's end as the local one and pass over listening sockets. TrustedUsers is separate from
 * this and gathers uids from the group and user databases and from a list of names.
 */
#include "bridge/peer_user.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace korval::bridge {
namespace {

// An address in binary form. IPv4 fills only the first word and the others stay 0, so all 16 bytes
// can be copied for either family.
struct Raw {
  int family = 0;
  std::array<uint32_t, 4> words{};  // as the kernel stores them (network order)
};

// Accepts numeric addresses only; inet_pton never asks a name server. The family it finds decides
// later how many words are compared and printed.
std::optional<Raw> RawAddress(const std::string& text) {
  Raw raw;
  if (inet_pton(AF_INET, text.c_str(), raw.words.data()) == 1) {
    raw.family = AF_INET;
    return raw;
  }
  if (inet_pton(AF_INET6, text.c_str(), raw.words.data()) == 1) {
    raw.family = AF_INET6;
    return raw;
  }
  return std::nullopt;
}

// One exact lookup; nullopt when netlink cannot be asked or knows no such socket.
std::optional<uint32_t> AskSockDiag(const Raw& client, uint16_t clientPort, const Raw& server,
                                    uint16_t serverPort) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0)
    return std::nullopt;
  // Waits at most one second for the answer, so that a lost reply cannot block the caller for
  // good.
  timeval wait{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<uint8_t>(client.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Asks for sockets in every state. The listening ones are sorted out below, when the answer is
  // checked.
  message.request.idiag_states = ~0u;
  // The client's end is the source, because the socket wanted is the client's own. With the ends
  // swapped the answer would be the server's socket, and so the uid of the server.
  message.request.id.idiag_sport = htons(clientPort);
  message.request.id.idiag_dport = htons(serverPort);
  std::memcpy(message.request.id.idiag_src, client.words.data(), 16);
  std::memcpy(message.request.id.idiag_dst, server.words.data(), 16);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uint32_t> uid;
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
    // The buffer is read through an nlmsghdr pointer, so it needs that type's alignment.
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t size = recv(fd, buffer, sizeof buffer, 0);
    // A failed recv gives -1 and is turned away here too, as is an answer too short to hold the
    // fields read below.
    if (size >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg)))) {
      const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
      // When the kernel finds no socket it answers with an error message, which has another type;
      // uid then stays empty.
      if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // An exact lookup that misses may still find a listener on the
        // client's port: only a connection with both ends as asked counts.
        if (found->idiag_state != TCP_LISTEN && found->id.idiag_sport == htons(clientPort) &&
            found->id.idiag_dport == htons(serverPort) &&
            std::memcmp(found->id.idiag_src, client.words.data(),
                        client.family == AF_INET ? 4 : 16) == 0 &&
            std::memcmp(found->id.idiag_dst, server.words.data(),
                        client.family == AF_INET ? 4 : 16) == 0) {
          uid = found->idiag_uid;
        }
      }
    }
  }
  close(fd);
  return uid;
}

// "0100007F:0DA5" as /proc/net/tcp writes an end: the address words as the
// kernel holds them, each as one hexadecimal number, and the port.
std::string TableEnd(const Raw& raw, uint16_t port) {
  char text[48];
  std::string out;
  // The table prints an IPv4 address as 8 digits and an IPv6 address as 32, without separators
  // between the words.
  const int words = raw.family == AF_INET ? 1 : 4;
  for (int i = 0; i < words; ++i) {
    std::snprintf(text, sizeof text, "%08X", raw.words[static_cast<size_t>(i)]);
    out += text;
  }
  // Unlike the address, the port is printed in host order: 3493 gives 0DA5.
  std::snprintf(text, sizeof text, ":%04X", port);
  return out + text;
}

// Reads to the end of the stream without asking for a size, since files under /proc report 0. A
// file that cannot be opened gives an empty text, in which no socket is found.
std::string ReadAll(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A name of up to nine digits is taken as the uid itself, without a look into the user database;
// nine digits always fit 32 bits. Other names are looked up, and a failed lookup gives nullopt.
std::optional<uint32_t> UidOf(const std::string& name) {
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
      name.size() < 10)
    return static_cast<uint32_t>(std::stoul(name));
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  return found->pw_uid;
}

}  // namespace

std::optional<uint32_t> SocketOwnerInTable(std::string_view table, const SocketEnd& client,
                                           const SocketEnd& server) {
  const auto c = RawAddress(client.address);
  const auto s = RawAddress(server.address);
  if (!c || !s || c->family != s->family)
    return std::nullopt;
  const std::string local = TableEnd(*c, client.port);
  const std::string remote = TableEnd(*s, server.port);
  std::istringstream lines{std::string(table)};
  std::string line;
  // The heading line needs no special case: its words never equal an address in hexadecimal.
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::istringstream words(line);
    std::string slot, from, to, state, queues, timer, retransmits, uid;
    if (!(words >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid))
      continue;
    // State 0A is a listening socket, which has no client. The uid is checked to be digits before
    // stoul, which throws on text that holds no number.
    if (from == local && to == remote && state != "0A" &&
        uid.find_first_not_of("0123456789") == std::string::npos && !uid.empty() &&
        uid.size() < 11)
      return static_cast<uint32_t>(std::stoul(uid));
  }
  return std::nullopt;
}

std::optional<uint32_t> LocalSocketOwner(const SocketEnd& client, const SocketEnd& server) {
  const auto c = RawAddress(client.address);
  const auto s = RawAddress(server.address);
  if (!c || !s || c->family != s->family)
    return std::nullopt;
  // An empty answer may mean that netlink is not available or that there is no such socket; the
  // two are not told apart, so the table is read in both cases.
  if (auto uid = AskSockDiag(*c, client.port, *s, server.port))
    return uid;
  return SocketOwnerInTable(ReadAll(c->family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6"),
                            client, server);
}

std::set<uint32_t> TrustedUsers(gid_t gid, const std::vector<std::string>& reserved,
                                std::vector<std::string>& unknown) {
  // Uid 0 is in the set from the start, so root stays in it even when the group lookup fails.
  std::set<uint32_t> users{0};
  std::array<char, 65536> buffer{};
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    // The list holds names, not uids. A member that is no user is passed over silently; only names
    // from reserved are reported in unknown.
    for (char** member = found->gr_mem; member && *member; ++member) {
      if (auto uid = UidOf(*member))
        users.insert(*uid);
    }
  }
  // Those whose own group it is are members too, whether listed or not.
  setpwent();
  // getpwent keeps its place in state shared by the whole process, hence setpwent before and
  // endpwent after; no other thread may walk the user database meanwhile.
  while (passwd* user = getpwent()) {
    if (user->pw_gid == gid)
      users.insert(user->pw_uid);
  }
  endpwent();
  for (const std::string& name : reserved) {
    if (auto uid = UidOf(name))
      users.insert(*uid);
    else
      unknown.push_back(name);
  }
  return users;
}

}  // namespace korval::bridge
