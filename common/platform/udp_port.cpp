/*
 * Finds the holder of a UDP port by matching socket inode numbers from two places under /proc.
 * SocketsOnPort takes the inodes bound to the port out of a table's text, SocketsOfProcess takes
 * the inodes a process has open from its descriptor links, and WhoHoldsUdpPort looks for one that
 * is in both lists. A table or folder that cannot be opened counts as empty and raises no error.
 */
#include "common/platform/udp_port.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace korval::platform {
namespace {

// The fields are views into line, so its text must outlive them. A run of blanks is one separator,
// so no field is empty.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    const size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos)
      break;
    // Without a further blank the search gives npos, which min turns into the end of the line.
    const size_t end = std::min(line.find_first_of(" \t", start), line.size());
    fields.push_back(line.substr(start, end - start));
    at = end;
  }
  return fields;
}

template <typename Number>
bool ReadNumber(std::string_view text, int base, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be the number: "12a" gives false, although value is then already 12.
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The inodes of the sockets among pid's descriptors ("socket:[12345]").
std::vector<uint64_t> SocketsOfProcess(pid_t pid) {
  std::vector<uint64_t> inodes;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (!dir)
    return inodes;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    char target[64];
    // readlink adds no terminating zero, so the view below takes its length from the returned
    // size.
    const ssize_t size =
        readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (size <= 0)
      continue;
    const std::string_view link(target, size_t(size));
    constexpr std::string_view kSocket = "socket:[";
    uint64_t inode = 0;
    // The size test asks for at least one character between the brackets.
    if (link.size() > kSocket.size() + 1 && link.substr(0, kSocket.size()) == kSocket &&
        link.back() == ']' &&
        ReadNumber(link.substr(kSocket.size(), link.size() - kSocket.size() - 1), 10, inode))
      inodes.push_back(inode);
  }
  closedir(dir);
  return inodes;
}

}  // namespace

std::vector<uint64_t> SocketsOnPort(std::string_view table, uint16_t port) {
  std::vector<uint64_t> inodes;
  while (!table.empty()) {
    const size_t end = std::min(table.find('\n'), table.size());
    const std::vector<std::string_view> fields = Fields(table.substr(0, end));
    // A last line without a newline has end equal to the table's size; the clamp keeps
    // remove_prefix within the view.
    table.remove_prefix(std::min(end + 1, table.size()));
    // sl, local address "ADDR:PORT" in hex, remote address, state, queues,
    // timer, retransmits, uid, timeout, inode, ...
    if (fields.size() < 10 || fields[0].empty() || fields[0].back() != ':')
      continue;
    // The port follows the last colon, in hex: "0100007F:0035" gives 0x35, port 53.
    const size_t colon = fields[1].rfind(':');
    uint32_t localPort = 0;
    uint64_t inode = 0;
    if (colon == std::string_view::npos ||
        !ReadNumber(fields[1].substr(colon + 1), 16, localPort) ||
        !ReadNumber(fields[9], 10, inode))
      continue;
    if (localPort == port && inode != 0)
      inodes.push_back(inode);
  }
  return inodes;
}

PortHolder WhoHoldsUdpPort(uint16_t port, pid_t pid) {
  std::vector<uint64_t> bound = SocketsOnPort(ReadAll("/proc/net/udp"), port);
  const std::vector<uint64_t> bound6 = SocketsOnPort(ReadAll("/proc/net/udp6"), port);
  bound.insert(bound.end(), bound6.begin(), bound6.end());
  if (bound.empty())
    return PortHolder::Nobody;
  // One shared inode is enough, so the process is reported even when others hold the port too.
  for (const uint64_t inode : SocketsOfProcess(pid))
    if (std::find(bound.begin(), bound.end(), inode) != bound.end())
      return PortHolder::Process;
  return PortHolder::Other;
}

}  // namespace korval::platform
