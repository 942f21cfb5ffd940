// "UserPath.dat": read by every program, created once by the service or the
// tray manager and never rewritten afterwards.
#include "common/formats/userpath.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/files.h"

namespace korval {

std::optional<UserPath> ReadUserPath(const std::string& programFolder) {
  const std::string path = files::Resolve(programFolder, kUserPathFileName);
  const auto lines = files::ReadLines(path);
  if (!lines) {
    return std::nullopt;
  }
  UserPath result;
  if (!lines->empty()) {
    result.dataRoot = (*lines)[0];
  }
  // The writers put a zero byte on line 2 when the system had no separator.
  if (lines->size() < 2 || (*lines)[1].empty() || (*lines)[1] == std::string(1, '\0')) {
    result.listSeparator.assign(1, ',');
  } else {
    result.listSeparator = (*lines)[1];
  }
  return result;
}

bool CreateUserPath(const std::string& programFolder, const std::string& dataRoot, char separator) {
  const std::string path = files::Resolve(programFolder, kUserPathFileName);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return false;
  }
  // Readers take a shared lock; holding ours while writing keeps them from a
  // file that has its root but not yet its separator.
  flock(fd, LOCK_EX);
  std::string bytes = dataRoot;
  bytes += "\r\n";
  bytes += separator;
  const char* data = bytes.data();
  size_t left = bytes.size();
  bool ok = true;
  while (left > 0) {
    const ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
  return ok;
}

}  // namespace korval
