/*
 * Loads an INI file only after its owner, its mode and its folder have passed a check.
 * LoadSystemSettings first tells a missing file, which gives empty settings without a refusal,
 * from one that CheckRootOwned turns down. It then opens the path and compares the descriptor with
 * its first lstat before it reads and parses the text. Callers tell the outcomes apart by loaded
 * and refusal.
 */
#include "common/formats/system_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korval {
namespace {

bool TrustedUid(uid_t uid, std::optional<unsigned> trustedOwner) {
  return uid == 0 || (trustedOwner && uid == *trustedOwner);
}

// Empty when st is owned by a trusted user and writable by nobody else.
std::string CheckStat(const struct stat& st, const std::string& what,
                      std::optional<unsigned> trustedOwner) {
  if (!TrustedUid(st.st_uid, trustedOwner)) {
    return what + " is owned by user " + std::to_string(st.st_uid) + ", not by root";
  }
  // Read bits are not looked at: 0644 passes, while 0664 is refused and shown as 664.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return what + " is writable by group or others (mode " +
           std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
           std::to_string(st.st_mode & 7) + ")";
  }
  return {};
}

// "a.conf" gives ".", "/a.conf" gives "/" and "/etc/a.conf" gives "/etc".
std::string Folder(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string CheckRootOwned(const std::string& path, std::optional<unsigned> trustedOwner) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    return "\"" + path + "\" cannot be read: " + std::strerror(errno);
  }
  // lstat does not follow a link, so the link itself is seen here; stat would show its target.
  if (S_ISLNK(st.st_mode)) return "\"" + path + "\" is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "\"" + path + "\" is not a regular file";
  if (auto why = CheckStat(st, "\"" + path + "\"", trustedOwner); !why.empty()) return why;
  const std::string folder = Folder(path);
  struct stat dir{};
  if (::stat(folder.c_str(), &dir) != 0) {
    return "the folder \"" + folder + "\" cannot be read: " + std::strerror(errno);
  }
  return CheckStat(dir, "the folder \"" + folder + "\"", trustedOwner);
}

SystemSettings LoadSystemSettings(const std::string& path, std::optional<unsigned> trustedOwner) {
  SystemSettings result;
  struct stat st{};
  // Only ENOENT counts as missing; after another failure CheckRootOwned calls lstat again and puts
  // the reason into words.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return result;
  if (auto why = CheckRootOwned(path, trustedOwner); !why.empty()) {
    result.refusal = why + "; its settings are not used";
    return result;
  }
  // Read through a descriptor opened without following a link, so that the
  // file checked is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    result.refusal = "\"" + path + "\" cannot be read: " + std::strerror(errno);
    return result;
  }
  struct stat opened{};
  std::string text;
  // Inode and device number together identify a file, so a different file found at the path since
  // the first lstat is refused.
  if (::fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < (1u << 20)) {
      text.append(buffer, static_cast<size_t>(n));
    }
  } else {
    result.refusal = "\"" + path + "\" changed while it was read; its settings are not used";
    ::close(fd);
    return result;
  }
  ::close(fd);
  result.ini.LoadText(text);
  result.loaded = true;
  return result;
}

}  // namespace korval
