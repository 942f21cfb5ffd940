#include "common/platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace korval
