#include "common/platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform/files.h"

namespace korval {

bool WriteFileWhole(const std::string& path, std::string_view bytes) {
  const std::string temporary = path + ".tmp";
  // Through the walk below the data root: no link followed, and a FIFO that
  // someone put under the temporary name is refused instead of waited on.
  const int fd = files::OpenFile(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (fd < 0)
    return false;
  // The shared mode whatever the umask, as for every file of the data root:
  // a member of its group may read and replace it.
  fchmod(fd, files::kSharedFileMode);
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) {
      close(fd);
      unlink(temporary.c_str());
      return false;
    }
    written += static_cast<size_t>(n);
  }
  const bool synced = fsync(fd) == 0;
  if (close(fd) != 0 || !synced || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

ReservedFile::ReservedFile(std::string path, size_t room)
    : path_(std::move(path)), temporary_(path_ + ".tmp"), room_(room) {
  // Through the walk below the data root, as WriteFileWhole: no link
  // followed, a FIFO under the name refused instead of waited on.
  fd_ = files::OpenFile(temporary_, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (fd_ < 0) {
    Fail("create", errno);
    return;
  }
  fchmod(fd_, files::kSharedFileMode);
  // posix_fallocate returns its error instead of setting errno.
  if (const int error = posix_fallocate(fd_, 0, static_cast<off_t>(room_)); error != 0) {
    Fail("reserve room in", error);
    close(fd_);
    fd_ = -1;
    unlink(temporary_.c_str());
  }
}

ReservedFile::~ReservedFile() {
  if (fd_ >= 0) {
    close(fd_);
    unlink(temporary_.c_str());
  }
}

void ReservedFile::Fail(const char* step, int error) {
  error_ = std::string("cannot ") + step + " \"" + temporary_ + "\": " + std::strerror(error);
}

bool ReservedFile::Commit(std::string_view bytes) {
  if (fd_ < 0)
    return false;
  if (bytes.size() > room_) {
    error_ = "the text for \"" + path_ + "\" does not fit its room";
    return false;
  }
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = pwrite(fd_, bytes.data() + written, bytes.size() - written,
                             static_cast<off_t>(written));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      Fail("write", n < 0 ? errno : ENOSPC);
      return false;
    }
    written += static_cast<size_t>(n);
  }
  // Cutting the file back frees blocks and needs none.
  if (ftruncate(fd_, static_cast<off_t>(bytes.size())) != 0) {
    Fail("cut", errno);
    return false;
  }
  if (fsync(fd_) != 0) {
    Fail("flush", errno);
    return false;
  }
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0 || rename(temporary_.c_str(), path_.c_str()) != 0) {
    Fail("rename", errno);
    unlink(temporary_.c_str());
    return false;
  }
  const size_t slash = path_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
  if (const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace korval
