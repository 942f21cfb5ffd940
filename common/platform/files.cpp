// Shared-file access. Every program of the suite takes a flock around each
// read or write of a shared file; a holder that keeps it longer than kLockWait
// makes the file count as "cannot be opened" for that one use.
#include "common/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <climits>
#include <utility>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "common/platform/report.h"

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

// ---- Walking below a data root -------------------------------------------

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::mutex rootsMutex;
std::vector<std::string> roots;  // normalised, without a final "/"

// The components of path, made absolute against the working folder, with
// empty and "." components dropped; ".." is kept (and refused below a root).
std::vector<std::string> Components(const std::string& path) {
  std::string whole = path;
  if (whole.empty() || whole[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr)
      whole = std::string(cwd) + "/" + whole;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= whole.size()) {
    size_t end = whole.find('/', start);
    if (end == std::string::npos)
      end = whole.size();
    std::string part = whole.substr(start, end - start);
    if (!part.empty() && part != ".")
      parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts, size_t count) {
  std::string joined;
  for (size_t i = 0; i < count; ++i)
    joined += "/" + parts[i];
  return joined.empty() ? "/" : joined;
}

// Whether path is already as Components and Join would give it back: absolute,
// without empty or "." components and without a final "/".
bool IsNormal(std::string_view path) {
  if (path.empty() || path[0] != '/')
    return false;
  if (path.size() == 1)
    return true;
  return path.back() != '/' && path.find("//") == std::string_view::npos &&
         path.find("/./") == std::string_view::npos && !path.ends_with("/.");
}

// path made absolute, with empty and "." components dropped and no final "/"
// ("/" for the top); ".." is kept. Most paths are so already but for a final
// "/", and are only copied.
std::string Normal(const std::string& path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/')
    trimmed.remove_suffix(1);
  if (IsNormal(trimmed))
    return std::string(trimmed);
  const std::vector<std::string> parts = Components(path);
  return Join(parts, parts.size());
}

// The longest data root holding normal (a Normal path), or empty.
std::string RootHolding(const std::string& normal) {
  std::string best;
  for (const std::string& root : roots) {
    const bool holds = normal == root ||
                       (normal.size() > root.size() && normal.starts_with(root) &&
                        (root == "/" || normal[root.size()] == '/'));
    if (holds && root.size() > best.size())
      best = root;
  }
  return best;
}

thread_local std::string lastRefusal;

constexpr const char* kLinkRefused =
    "it is a symbolic link, and no link below the data root is followed";

// Tells once per path and process (through the report: stderr and syslog)
// that a link (or, with why, another kind of entry) was met, keeps the text for LastRefusal and
// leaves errno at ELOOP (or error).
void Refuse(const std::string& shown, const std::string& why = kLinkRefused, int error = ELOOP) {
  lastRefusal = "refused \"" + shown + "\": " + why;
  static std::mutex toldMutex;
  static std::set<std::string> told;
  {
    std::lock_guard lock(toldMutex);
    if (told.size() < 256 && told.insert(shown).second) {
      platform::ReportWarning(lastRefusal);
    }
  }
  errno = error;
}

bool IsLinkAt(int dir, const std::string& name) {
  struct stat st {};
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Descriptors of the data roots used on this thread, each kept while the
// root's path still names that folder. The path is looked at afresh for each
// use all the same (a stat, one call where an open and a close are two), or
// once in a RootTurn, so a root that was replaced, or a link at its place
// pointed at another folder, is found again; a descriptor held keeps its
// folder's inode from being reused for another.
class HeldRoots {
 public:
  ~HeldRoots() {
    for (const Held& held : held_)
      close(held.fd);
  }
  // A descriptor of root (owned here), or -1 with errno set.
  int Get(const std::string& root) {
    auto found = std::find_if(held_.begin(), held_.end(),
                              [&](const Held& held) { return held.path == root; });
    if (turn_ != 0 && found != held_.end() && found->turn == turn_)
      return found->fd;
    struct stat st {};
    if (stat(root.c_str(), &st) != 0)
      return -1;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    if (found != held_.end() && found->device == st.st_dev && found->inode == st.st_ino) {
      found->turn = turn_;
      return found->fd;
    }
    Fd opened(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat now {};
    if (opened.get() < 0 || fstat(opened.get(), &now) != 0)
      return -1;
    if (found == held_.end()) {
      if (held_.size() < kHeld) {
        held_.push_back({-1, root, 0, 0, 0});
        found = held_.end() - 1;
      } else {
        found = held_.begin() + static_cast<std::ptrdiff_t>(next_);
        next_ = (next_ + 1) % kHeld;
        found->path = root;
      }
    }
    if (found->fd >= 0)
      close(found->fd);
    found->fd = opened.release();
    found->device = now.st_dev;
    found->inode = now.st_ino;
    found->turn = turn_;
    return found->fd;
  }

  // The outermost RootTurn begins a turn (true) or none was open; ends it.
  bool BeginTurn() {
    if (turn_ != 0)
      return false;
    turn_ = ++turns_;
    return true;
  }
  void EndTurn() { turn_ = 0; }

 private:
  struct Held {
    int fd;
    std::string path;
    dev_t device;
    ino_t inode;
    uint64_t turn;  // the turn it was last looked at in (0: none)
  };
  static constexpr size_t kHeld = 4;
  std::vector<Held> held_;
  size_t next_ = 0;
  uint64_t turn_ = 0;  // the open turn, 0 when none is
  uint64_t turns_ = 0;
};
thread_local HeldRoots heldRoots;

// openat2 below dir, refusing a symbolic link at every component of relative
// and any way out of dir. -1 with errno when the kernel has no openat2 (or a
// filter forbids it): the callers then walk one folder at a time.
int OpenBeneath(int dir, const std::string& relative, int flags, mode_t mode = 0) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  return static_cast<int>(syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
}

// Where an entry is reached from: below a data root, a descriptor of its
// folder reached without links and the entry's name in it; elsewhere the
// working folder and the path as given.
struct Place {
  bool beneath = false;
  std::string root;  // the data root, when below one
  Fd held;           // the entry's folder, when it is not the root
  int dir = AT_FDCWD;
  std::string prefix;  // put before name for the *at calls (outside a root)
  std::string name;
  std::string shown;     // the entry's path, for messages
  std::string relative;  // below a root: the entry's path from the root

  std::string at(const std::string& entry) const { return prefix + entry; }
  // The data root's group, looked up only for what is created.
  gid_t Group() const {
    struct stat st {};
    return stat(root.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
  }
  std::string Name() const { return at(name); }
};

// The first half of Locate: below a root, place.dir is the root's descriptor
// and the folders on the way are not yet entered.
bool Enter(const std::string& path, Place& place) {
  std::string normal;
  std::string root;
  {
    std::lock_guard lock(rootsMutex);
    if (!roots.empty()) {
      normal = Normal(path);
      root = RootHolding(normal);
    }
  }
  // The root itself is reached as any path outside it, a link or not.
  if (root == normal)
    root.clear();
  if (root.empty()) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
      trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    place.prefix = slash == std::string::npos ? std::string() : trimmed.substr(0, slash + 1);
    place.name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (place.name.empty())
      place.name = trimmed;
    place.shown = path;
    return true;
  }
  place.beneath = true;
  place.root = root;
  const int rootFd = heldRoots.Get(root);
  if (rootFd < 0)
    return false;
  place.relative = normal.substr(root == "/" ? 1 : root.size() + 1);
  const std::string_view relative = place.relative;
  if (relative == ".." || relative.starts_with("../") || relative.ends_with("/..") ||
      relative.find("/../") != std::string_view::npos) {
    errno = EACCES;
    return false;
  }
  place.shown = std::move(normal);
  place.dir = rootFd;
  const size_t slash = relative.rfind('/');
  place.name = place.relative.substr(slash == std::string::npos ? 0 : slash + 1);
  return true;
}

// The second half: the entry's folder below the root.
bool ReachFolder(Place& place) {
  const std::string& relative = place.relative;
  const size_t last = relative.rfind('/');
  if (!place.beneath || last == std::string::npos)
    return true;
  // The folders on the way in one call; when that fails (a link, a missing
  // folder, no openat2), one at a time, which tells which one it was.
  place.held = Fd(OpenBeneath(place.dir, relative.substr(0, last), O_PATH | O_DIRECTORY));
  if (place.held.get() >= 0) {
    place.dir = place.held.get();
    return true;
  }
  const std::string top = place.root == "/" ? std::string() : place.root;
  for (size_t start = 0; start <= last;) {
    const size_t slash = relative.find('/', start);
    const std::string part = relative.substr(start, slash - start);
    Fd next(openat(place.dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int error = errno;
      if ((error == ELOOP || error == ENOTDIR) && IsLinkAt(place.dir, part)) {
        Refuse(top + "/" + relative.substr(0, slash));
        return false;
      }
      errno = error;
      return false;
    }
    place.held = std::move(next);
    place.dir = place.held.get();
    start = slash + 1;
  }
  return true;
}

// Fails with errno (ELOOP and a refusal for a link) when the folder of path
// cannot be reached.
bool Locate(const std::string& path, Place& place) {
  return Enter(path, place) && ReachFolder(place);
}

// ---- Only regular files below a data root --------------------------------
//
// Anyone who can write the data root can put a FIFO, a socket or (from a
// restore) a device where a file of the suite belongs. An open of a FIFO for
// reading waits for a writer, for writing for a reader, and a read waits for a
// byte. So every open of a file below a data root is O_NONBLOCK (and
// O_NOCTTY): it then returns at once, or fails with ENXIO (a FIFO for writing
// without a reader, a socket); the descriptor's type is looked at before
// anything is read or written, anything but a regular file (or a folder) is
// refused with its name, and O_NONBLOCK comes off again, so that a regular
// file behaves exactly as opened.
constexpr int kOpenBeneath = O_NONBLOCK | O_NOCTTY;
constexpr int kSpecialRefused = ENXIO;

// What a special entry of this mode is called; nullptr for a file, a folder or a link.
const char* SpecialKind(mode_t mode) {
  if (S_ISFIFO(mode))
    return "a FIFO";
  if (S_ISSOCK(mode))
    return "a socket";
  if (S_ISCHR(mode))
    return "a character device";
  if (S_ISBLK(mode))
    return "a block device";
  return nullptr;
}

void RefuseSpecial(const std::string& shown, mode_t mode) {
  Refuse(shown,
         std::string("it is ") + SpecialKind(mode) +
             ", and only regular files are read or written below the data root",
         kSpecialRefused);
}

// fd, just opened below a data root with flags (kOpenBeneath added to what
// the caller asked for): kept when it is a regular file or a folder, with
// O_NONBLOCK taken off again unless nonBlocking; otherwise closed and refused.
// F_SETFL takes only the status flags of what it is given (O_APPEND here) and
// ignores the access mode and the flags of the open, so the flags of the open
// less O_NONBLOCK are what the descriptor is to have.
int KeepRegular(int fd, int flags, bool nonBlocking, const std::string& shown) {
  if (fd < 0)
    return fd;
  struct stat st {};
  int error = 0;
  if (fstat(fd, &st) != 0) {
    error = errno;
  } else if (SpecialKind(st.st_mode) != nullptr) {
    close(fd);
    RefuseSpecial(shown, st.st_mode);
    return -1;
  } else if (!nonBlocking && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = errno;
  }
  if (error == 0)
    return fd;
  close(fd);
  errno = error;
  return -1;
}

// errno after a failed *at call on place's entry, with a refusal when the
// entry is a link, or a FIFO or socket that an open without blocking met.
void Failed(const Place& place) {
  const int error = errno;
  if (place.beneath && (error == ELOOP || error == ENOTDIR || error == EMLINK) &&
      IsLinkAt(place.dir, place.name)) {
    Refuse(place.shown);
    return;
  }
  struct stat st {};
  if (place.beneath && error == ENXIO &&
      fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      SpecialKind(st.st_mode) != nullptr) {
    RefuseSpecial(place.shown, st.st_mode);
    return;
  }
  errno = error;
}

// A new entry below a data root: the data root's group, the shared mode.
void Share(int fd, gid_t group, mode_t mode) {
  struct stat st {};
  if (group != static_cast<gid_t>(-1) && fstat(fd, &st) == 0 && st.st_gid != group)
    (void)fchown(fd, static_cast<uid_t>(-1), group);
  (void)fchmod(fd, mode);
}

int OpenAt(const Place& place, int flags) {
  flags |= O_CLOEXEC;
  if (!place.beneath)
    return openat(place.dir, place.Name().c_str(), flags, 0666);
  flags |= O_NOFOLLOW;
  if (place.name == ".")
    return openat(place.dir, ".", flags & ~(O_CREAT | O_EXCL));
  for (int attempt = 0; attempt < 4; ++attempt) {
    if ((flags & O_CREAT) != 0) {
      const int fd = openat(place.dir, place.name.c_str(), flags | O_EXCL, kSharedFileMode);
      if (fd >= 0) {
        Share(fd, place.Group(), kSharedFileMode);
        return fd;
      }
      if (errno != EEXIST || (flags & O_EXCL) != 0) {
        Failed(place);
        return -1;
      }
    }
    const int fd = openat(place.dir, place.name.c_str(), flags & ~(O_CREAT | O_EXCL));
    if (fd >= 0)
      return fd;
    if (errno == ENOENT && (flags & O_CREAT) != 0)
      continue;  // removed between the two opens: create it after all
    Failed(place);
    return -1;
  }
  return -1;
}

// Outside a data root a link is followed unless noFollow is set; below one never.
std::optional<struct stat> StatAt(const Place& place, bool noFollow) {
  struct stat st {};
  const int flags = place.beneath || noFollow ? AT_SYMLINK_NOFOLLOW : 0;
  if (fstatat(place.dir, place.Name().c_str(), &st, flags) != 0)
    return std::nullopt;
  return st;
}

std::optional<struct stat> StatPath(const std::string& path, bool noFollow) {
  Place place;
  if (!Locate(path, place))
    return std::nullopt;
  return StatAt(place, noFollow);
}

// written (when given) counts the bytes that went in, also when it fails.
bool WriteAll(int fd, const char* data, size_t size, size_t* written = nullptr) {
  if (written != nullptr) {
    *written = 0;
  }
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
    if (written != nullptr) {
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
  const auto entries = ListFolder(folder.empty() ? "." : folder);
  if (!entries)
    return component;
  std::string best;
  bool found = false;
  for (const Entry& entry : *entries) {
    const char* name = entry.name.c_str();
    if (strcasecmp(name, component.c_str()) != 0)
      continue;
    if (component == name)
      return component;
    if (!found || best > name) {
      best = name;
      found = true;
    }
  }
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
  const auto st = StatPath(folder.empty() ? "." : folder, false);
  if (!st || !S_ISDIR(st->st_mode))
    return std::nullopt;
  return FolderStamp{st->st_dev, st->st_ino, st->st_mtim, st->st_ctim};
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
  if (StatPath(folder + component, true)) {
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

void AddDataRoot(const std::string& root) {
  const std::string normal = Normal(root);
  std::lock_guard lock(rootsMutex);
  if (std::find(roots.begin(), roots.end(), normal) == roots.end())
    roots.push_back(normal);
}

RootTurn::RootTurn() : outermost_(heldRoots.BeginTurn()) {}

RootTurn::~RootTurn() {
  if (outermost_)
    heldRoots.EndTurn();
}

std::string DataRootOf(const std::string& path) {
  std::lock_guard lock(rootsMutex);
  if (roots.empty())
    return {};
  return RootHolding(Normal(path));
}

std::string LastRefusal() {
  return lastRefusal;
}

void ClearRefusal() {
  lastRefusal.clear();
}

Kind KindOf(const std::string& path) {
  const auto st = StatPath(path, true);
  if (!st)
    return Kind::Missing;
  if (S_ISREG(st->st_mode))
    return Kind::File;
  if (S_ISDIR(st->st_mode))
    return Kind::Folder;
  if (S_ISLNK(st->st_mode))
    return Kind::Link;
  return Kind::Other;
}

std::optional<struct stat> StatEntry(const std::string& path) {
  return StatPath(path, true);
}

std::optional<std::vector<Entry>> ListFolder(const std::string& path) {
  Place place;
  if (!Locate(path, place))
    return std::nullopt;
  Fd fd(OpenAt(place, O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0)
    return std::nullopt;
  DIR* dir = fdopendir(fd.get());
  if (dir == nullptr)
    return std::nullopt;
  fd.release();
  std::vector<Entry> entries;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    Kind kind = Kind::Other;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISREG(st.st_mode) ? DT_REG
               : S_ISDIR(st.st_mode) ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
    }
    if (type == DT_REG)
      kind = Kind::File;
    else if (type == DT_DIR)
      kind = Kind::Folder;
    else if (type == DT_LNK)
      kind = Kind::Link;
    entries.push_back({name, kind});
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

bool RemoveFolder(const std::string& path) {
  Place place;
  if (!Locate(path, place) || place.name == ".")
    return false;
  if (unlinkat(place.dir, place.Name().c_str(), AT_REMOVEDIR) == 0)
    return true;
  Failed(place);
  return false;
}

// A new file beside place's entry holding bytes, under a name of its own
// (the entry's, with the process and a count), for CreateWhole and
// ReplaceWhole to put in place. failure and error say what went wrong; the
// file is gone then.
struct TemporaryFile {
  std::string name;
  std::string failure;
  int error = 0;
};

TemporaryFile WriteTemporary(const Place& place, std::span<const uint8_t> bytes) {
  static std::atomic<unsigned> counter{0};
  TemporaryFile t;
  t.name = "." + place.name + "." + std::to_string(getpid()) + "." +
           std::to_string(counter++) + ".tmp";
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  Fd fd(openat(place.dir, place.at(t.name).c_str(), flags,
               place.beneath ? kSharedFileMode : 0666));
  if (fd.get() < 0) {
    t.error = errno;
    t.failure = "cannot create " + place.prefix + t.name;
    return t;
  }
  if (place.beneath)
    Share(fd.get(), place.Group(), kSharedFileMode);
  const bool written = WriteAll(fd.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const int writeErrno = errno;
  const bool closed = close(fd.release()) == 0;
  if (!written || !closed) {
    unlinkat(place.dir, place.at(t.name).c_str(), 0);
    t.error = writeErrno;
    t.failure = "cannot write " + place.prefix + t.name;
  }
  return t;
}

Made CreateWhole(const std::string& path, std::span<const uint8_t> bytes, std::string* error) {
  const auto fail = [&](const std::string& what, int number) {
    if (error != nullptr)
      *error = what + ": " + (number == ELOOP && !lastRefusal.empty() ? lastRefusal
                                                                        : std::strerror(number));
    return Made::Failed;
  };
  Place place;
  if (!Locate(path, place))
    return fail("cannot reach the folder of " + path, errno);
  const TemporaryFile written = WriteTemporary(place, bytes);
  if (!written.failure.empty())
    return fail(written.failure, written.error);
  const std::string& temporary = written.name;
  // linkat never follows a link at either name: one planted under the name
  // makes it fail with EEXIST like any other entry.
  const int linked =
      linkat(place.dir, place.at(temporary).c_str(), place.dir, place.Name().c_str(), 0);
  const int linkErrno = errno;
  unlinkat(place.dir, place.at(temporary).c_str(), 0);
  if (linked == 0)
    return Made::Created;
  if (linkErrno == EEXIST && place.beneath && IsLinkAt(place.dir, place.name)) {
    Refuse(place.shown);
    return fail("cannot create " + path, ELOOP);
  }
  if (linkErrno == EEXIST)
    return Made::Exists;
  return fail("cannot create " + path, linkErrno);
}

bool ReplaceWhole(const std::string& path, std::span<const uint8_t> bytes, std::string* error) {
  const auto fail = [&](const std::string& what, int number) {
    if (error != nullptr)
      *error = what + ": " + (number == ELOOP && !lastRefusal.empty() ? lastRefusal
                                                                        : std::strerror(number));
    return false;
  };
  Place place;
  if (!Locate(path, place))
    return fail("cannot reach the folder of " + path, errno);
  const TemporaryFile written = WriteTemporary(place, bytes);
  if (!written.failure.empty())
    return fail(written.failure, written.error);
  const std::string& temporary = written.name;
  // renameat replaces the entry of that name itself, a link included.
  if (renameat(place.dir, place.at(temporary).c_str(), place.dir, place.Name().c_str()) != 0) {
    const int renameErrno = errno;
    unlinkat(place.dir, place.at(temporary).c_str(), 0);
    return fail("cannot replace " + path, renameErrno);
  }
  return true;
}

int OpenFile(const std::string& path, int flags) {
  Place place;
  if (!Enter(path, place))
    return -1;
  if (!place.beneath)
    return OpenAt(place, flags);
  const bool nonBlocking = (flags & O_NONBLOCK) != 0;
  flags |= kOpenBeneath;
  // A file that is there opens in one call below the root; what is missing,
  // refused or to be created takes the way through its folder, which tells
  // a link or a FIFO by name and gives what it creates the shared mode.
  if ((flags & O_EXCL) == 0) {
    const int fd = OpenBeneath(place.dir, place.relative, flags & ~O_CREAT);
    if (fd >= 0)
      return KeepRegular(fd, flags, nonBlocking, place.shown);
    if (errno == ENOENT && (flags & O_CREAT) == 0)
      return fd;
  }
  if (!ReachFolder(place))
    return -1;
  return KeepRegular(OpenAt(place, flags), flags, nonBlocking, place.shown);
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
  return StatPath(path, false).has_value();
}

bool IsDirectory(const std::string& path) {
  const auto st = StatPath(path, false);
  return st && S_ISDIR(st->st_mode);
}

bool MakeDirectory(const std::string& path) {
  Place place;
  if (!Locate(path, place))
    return false;
  if (!place.beneath) {
    if (mkdir(path.c_str(), 0777) == 0)
      return true;
    return errno == EEXIST && IsDirectory(path);
  }
  if (place.name == ".")
    return true;
  if (mkdirat(place.dir, place.name.c_str(), kSharedFolderMode) == 0) {
    Fd made(openat(place.dir, place.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.get() >= 0)
      Share(made.get(), place.Group(), kSharedFolderMode);
    return true;
  }
  if (errno != EEXIST)
    return false;
  const auto st = StatAt(place, true);
  if (st && S_ISDIR(st->st_mode))
    return true;
  if (st && S_ISLNK(st->st_mode))
    Refuse(place.shown);
  return false;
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
  const int fd = OpenFile(path, O_WRONLY | O_CREAT);
  if (fd < 0) {
    return false;
  }
  close(fd);
  return true;
}

// A link below a data root is removed itself, never what it points at.
bool Remove(const std::string& path) {
  Place place;
  if (!Locate(path, place) || place.name == ".")
    return false;
  return unlinkat(place.dir, place.Name().c_str(), 0) == 0;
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
  const int fd = OpenFile(path, flags);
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
  // is half new and half old. Bytes that only replace bytes inside a file
  // whose blocks cover its whole size (one written out, not sparse) need no
  // new blocks, so such a rewrite in place, the display file's every second,
  // asks for none. File systems that cannot reserve are written all the same.
  struct stat st {};
  const bool known = fstat(fd_, &st) == 0;
  const auto before = static_cast<uint64_t>(st.st_size);
  const bool inPlace = offset + bytes.size() <= before &&
                       static_cast<uint64_t>(st.st_blocks) * 512 >= before;
  if (!bytes.empty() && known && !inPlace &&
      fallocate(fd_, 0, static_cast<off_t>(offset), static_cast<off_t>(bytes.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    const int error = errno;
    if (Size() != before) {
      while (ftruncate(fd_, static_cast<off_t>(before)) != 0 && errno == EINTR) {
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
    // Every writer of the suite holds the exclusive lock, so the file ends
    // where these bytes began plus what of them went in: its size is asked
    // for only when a write fell short, to cut that part back.
    size_t written = 0;
    if (WriteAll(fd_, bytes.data(), bytes.size(), &written)) {
      return true;
    }
    const int error = errno;
    const std::optional<uint64_t> now = written > 0 ? Size() : std::nullopt;
    if (now && *now >= written) {
      while (ftruncate(fd_, static_cast<off_t>(*now - written)) != 0 && errno == EINTR) {
      }
    }
    errno = error;
    return false;
  }
  // Every writer of the suite holds the exclusive lock, so the size read here
  // is where these bytes begin.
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
