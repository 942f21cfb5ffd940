// Shared-file access. Every program of the suite takes a flock around each
// read or write of a shared file; a holder that keeps it longer than kLockWait
// makes the file count as "cannot be opened" for that one use.
#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

namespace korval::files {
namespace {

constexpr std::chrono::milliseconds kLockPoll{2};

bool LockWithin(int fd, int operation, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0) {
      return true;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

// written (when given) counts the bytes that went in, also when it fails.
bool WriteAll(int fd, const char* data, size_t size, size_t* written = nullptr) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n == 0) {
      errno = ENOSPC;  // a write that takes nothing sets no errno of its own
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    if (written) {
      *written += static_cast<size_t>(n);
    }
  }
  return true;
}

bool PwriteAll(int fd, const uint8_t* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n == 0) {
      errno = ENOSPC;  // a write that takes nothing sets no errno of its own
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The entry of folder whose name matches component regardless of case; an
// entry of exactly that spelling wins, else the first of the matching names in
// byte order, so that two entries differing only in case always give the same one.
std::string MatchEntry(const std::string& folder, const std::string& component) {
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) {
    return component;
  }
  std::string best;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcasecmp(name, component.c_str()) != 0) {
      continue;
    }
    if (component == name) {
      best = name;
      found = true;
      break;
    }
    if (!found || best > name) {
      best = name;
      found = true;
    }
  }
  closedir(dir);
  return found ? best : component;
}

// What identifies a folder's list of entries: adding, removing or renaming an
// entry moves its modification time.
struct FolderStamp {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FolderStamp& other) const {
    return device == other.device && inode == other.inode &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

std::optional<FolderStamp> StampOf(const std::string& folder) {
  struct stat st {};
  if (stat(folder.empty() ? "." : folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  return FolderStamp{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
}

// A change in the same tick of the file system's clock as an earlier one
// leaves the modification time as it was (two seconds on the coarsest file
// systems), so only a folder that had been still for longer than that before
// it was read may be answered from memory.
constexpr time_t kStillSeconds = 3;

// Names that had no entry of exactly their spelling, with the outcome of the
// folder read, kept while the folder is unchanged. Programs look for a missing
// command file every second; without this each look would read the whole
// group directory. One small list per thread needs no lock.
struct MissMemo {
  std::string folder;
  std::string component;
  FolderStamp stamp;
  std::string match;
};
constexpr size_t kMissMemos = 16;
thread_local std::vector<MissMemo> missMemos;
thread_local size_t nextMissMemo = 0;

MissMemo* FindMissMemo(const std::string& folder, const std::string& component) {
  for (MissMemo& memo : missMemos) {
    if (memo.component == component && memo.folder == folder) {
      return &memo;
    }
  }
  return nullptr;
}

void KeepMissMemo(MissMemo memo) {
  if (missMemos.size() < kMissMemos) {
    missMemos.push_back(std::move(memo));
  } else {
    missMemos[nextMissMemo] = std::move(memo);
    nextMissMemo = (nextMissMemo + 1) % kMissMemos;
  }
}

void DropMissMemo(MissMemo* memo) {
  if (memo != &missMemos.back()) {
    *memo = std::move(missMemos.back());
  }
  missMemos.pop_back();
  nextMissMemo = 0;
}

// MatchEntry without reading the folder where that can be avoided: an entry of
// exactly that spelling wins anyway, so one lstat settles most look-ups.
std::string FindEntry(const std::string& folder, const std::string& component) {
  if (MissMemo* memo = FindMissMemo(folder, component)) {
    const std::optional<FolderStamp> stamp = StampOf(folder);
    if (stamp && *stamp == memo->stamp) {
      return memo->match;
    }
    DropMissMemo(memo);
  }
  struct stat st {};
  if (lstat((folder + component).c_str(), &st) == 0) {
    return component;
  }
  timespec readAt{};
  clock_gettime(CLOCK_REALTIME, &readAt);
  const std::optional<FolderStamp> before = StampOf(folder);
  std::string match = MatchEntry(folder, component);
  if (before && readAt.tv_sec - before->modified.tv_sec >= kStillSeconds &&
      StampOf(folder) == before) {
    KeepMissMemo({folder, component, *before, match});
  }
  return match;
}

}  // namespace

std::string Resolve(const std::string& folder, std::string_view relative) {
  std::string path = folder;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) {
      end = relative.size();
    }
    const std::string component(relative.substr(start, end - start));
    if (component.empty() || component == "." || component == "..") {
      path += component;
    } else {
      path += FindEntry(path, component);
    }
    if (end < relative.size()) {
      path += '/';
    }
    start = end + 1;
  }
  return path;
}

std::optional<std::string> ResolveExisting(const std::string& folder, std::string_view name) {
  const std::string component(name);
  if (MissMemo* memo = FindMissMemo(folder, component)) {
    const std::optional<FolderStamp> stamp = StampOf(folder);
    if (stamp && *stamp == memo->stamp) {
      // A miss is remembered only after an lstat of the exact spelling
      // failed; the folder read then gives the name as asked when nothing
      // matched it.
      if (memo->match == component) {
        return std::nullopt;
      }
      return folder + memo->match;
    }
    DropMissMemo(memo);
  }
  return folder + FindEntry(folder, component);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) {
    return true;
  }
  return errno == EEXIST && IsDirectory(path);
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') {
      ++start;
    }
  }
  return lines;
}

std::optional<std::string> ReadFile(const std::string& path) {
  LockedFile file(path, LockedFile::Mode::Read, false);
  if (!file.ok()) {
    return std::nullopt;
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(file.fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      return text;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<std::vector<std::string>> ReadLines(const std::string& path) {
  const auto text = ReadFile(path);
  if (!text) {
    return std::nullopt;
  }
  return SplitLines(*text);
}

bool AppendLine(const std::string& path, std::string_view line) {
  LockedFile file(path, LockedFile::Mode::Append, true);
  if (!file.ok()) {
    return false;
  }
  std::string bytes(line);
  bytes += "\r\n";
  return file.Append(bytes);
}

bool WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string bytes;
  for (const auto& line : lines) {
    bytes += line;
    bytes += "\r\n";
  }
  return WriteFile(path, bytes);
}

bool WriteFile(const std::string& path, std::string_view bytes) {
  // Opened without O_TRUNC: the file is only cut once the lock is held, and
  // the new bytes go in before the cut, so the file is never seen empty.
  LockedFile file(path, LockedFile::Mode::ReadWrite, true);
  if (!file.ok()) {
    return false;
  }
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (!file.WriteAt(0, std::span<const uint8_t>(data, bytes.size()))) {
    return false;
  }
  return ftruncate(file.fd(), static_cast<off_t>(bytes.size())) == 0;
}

bool WriteAt(const std::string& path, uint64_t offset, std::span<const uint8_t> bytes,
             Create create) {
  LockedFile file(path, LockedFile::Mode::ReadWrite, create == Create::IfMissing);
  return file.ok() && file.WriteAt(offset, bytes);
}

bool Touch(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return false;
  }
  close(fd);
  return true;
}

bool Remove(const std::string& path) {
  return unlink(path.c_str()) == 0;
}

LockedFile::LockedFile(const std::string& path, Mode mode, bool create,
                       std::chrono::milliseconds wait) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Read:
      flags |= O_RDONLY;
      break;
    case Mode::ReadWrite:
      flags |= O_RDWR;
      break;
    case Mode::Append:
      flags |= O_WRONLY | O_APPEND;
      break;
  }
  if (create) {
    flags |= O_CREAT;
  }
  const int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) {
    return;
  }
  if (!LockWithin(fd, mode == Mode::Read ? LOCK_SH : LOCK_EX, wait)) {
    close(fd);
    return;
  }
  fd_ = fd;
  mode_ = mode;
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) {
    close(fd_);  // closing the last descriptor releases the flock
  }
}

std::optional<std::vector<uint8_t>> LockedFile::ReadAt(uint64_t offset, size_t max) {
  if (fd_ < 0) {
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(max);
  size_t done = 0;
  while (done < max) {
    const ssize_t n =
        pread(fd_, bytes.data() + done, max - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

bool LockedFile::WriteAt(uint64_t offset, std::span<const uint8_t> bytes) {
  if (fd_ < 0) {
    return false;
  }
  // The blocks are had before a byte changes: on a full disk the write is
  // refused whole and the file keeps what it held, instead of a record that
  // is half new and half old. File systems that cannot reserve are written
  // all the same. A rewrite in place inside a file without holes (its blocks
  // cover its size: the kernel's display file each second) has them already.
  struct stat st {};
  const std::optional<uint64_t> before =
      fstat(fd_, &st) == 0 ? std::optional<uint64_t>(st.st_size) : std::nullopt;
  const bool allocated = before && offset + bytes.size() <= *before &&
                         static_cast<uint64_t>(st.st_blocks) * 512 >= *before;
  if (!bytes.empty() && before && !allocated &&
      fallocate(fd_, 0, static_cast<off_t>(offset), static_cast<off_t>(bytes.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    const int error = errno;
    if (Size() != before) {
      while (ftruncate(fd_, static_cast<off_t>(*before)) != 0 && errno == EINTR) {
      }
    }
    errno = error;
    return false;
  }
  return PwriteAll(fd_, bytes.data(), bytes.size(), offset);
}

bool LockedFile::Append(std::string_view bytes) {
  if (fd_ < 0 || mode_ == Mode::Read) {
    errno = EBADF;
    return false;
  }
  if (mode_ == Mode::Append) {
    // Every writer of the suite holds the exclusive lock, so what this append
    // wrote is the end of the file: the size before is only needed, and only
    // asked for, when a write fell short (a sample line each second).
    size_t written = 0;
    if (WriteAll(fd_, bytes.data(), bytes.size(), &written)) {
      return true;
    }
    const int error = errno;
    if (written > 0) {
      if (const std::optional<uint64_t> after = Size(); after && *after >= written) {
        while (ftruncate(fd_, static_cast<off_t>(*after - written)) != 0 && errno == EINTR) {
        }
      }
    }
    errno = error;
    return false;
  }
  // The size read here is where these bytes begin, for the same reason.
  const std::optional<uint64_t> before = Size();
  if (!before) {
    return false;
  }
  if (PwriteAll(fd_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), *before)) {
    return true;
  }
  const int error = errno;
  while (ftruncate(fd_, static_cast<off_t>(*before)) != 0 && errno == EINTR) {
  }
  errno = error;
  return false;
}

std::optional<uint64_t> LockedFile::Size() const {
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace korval::files
