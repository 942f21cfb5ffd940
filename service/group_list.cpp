#include "service/group_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "common/platform/files.h"
#include "common/formats/group_list.h"

namespace korval::service {
namespace {

// Empties the directory open as fd (taken over and closed), recursing into
// subdirectories through descriptors opened with O_NOFOLLOW, so a link that
// is swapped in mid-way is never followed either.
bool EmptyDirectory(int fd) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    if (unlinkat(fd, entry->d_name, 0) == 0)
      continue;
    // These two codes can mean a directory. EPERM can also mean a file that may not be deleted;
    // the O_DIRECTORY open below then fails and ok becomes false.
    if (errno != EISDIR && errno != EPERM) {
      ok = false;
      continue;
    }
    int child = openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0 || !EmptyDirectory(child) || unlinkat(fd, entry->d_name, AT_REMOVEDIR) != 0)
      ok = false;
  }
  closedir(dir);
  return ok;
}

}  // namespace

std::vector<std::string> LoadGroupList(const std::string& dataRoot) {
  auto lines = ReadGroupList(dataRoot);
  // An unreadable list must not pass for an empty one, which would delete all 128 group
  // directories.
  if (!lines)
    throw std::runtime_error("Cannot open file \"" + dataRoot + kGroupListFileName + "\"");
  return *lines;
}

std::vector<int> CleanUpGroups(const std::string& dataRoot, const std::vector<std::string>& lines) {
  std::vector<int> removed;
  for (int port = kFirstCleanedGroup; port <= kLastCleanedGroup; ++port) {
    const std::string name = std::to_string(port);
    if (std::find(lines.begin(), lines.end(), name) != lines.end())
      continue;
    // Without its closing "/", so that a link in its place is removed, not followed.
    std::string directory = GroupFolder(dataRoot, static_cast<uint16_t>(port));
    directory.pop_back();
    if (files::IsDirectory(directory) && RemoveTree(directory))
      removed.push_back(port);
  }
  return removed;
}

bool RemoveTree(const std::string& path) {
  if (unlink(path.c_str()) == 0)
    return true;
  if (errno == ENOENT)
    return true;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool emptied = EmptyDirectory(fd);
  // ENOENT counts as success only after a complete emptying: something else removed the directory
  // first.
  return rmdir(path.c_str()) == 0 || (emptied && errno == ENOENT);
}

}  // namespace korval::service
