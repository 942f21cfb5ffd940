// File access as every program of the suite does it: names resolved without
// regard to letter case, lines ended by CR LF (CR or LF alone accepted when
// reading), and an advisory lock held around each shared read or write.
//
// Below a data root (see AddDataRoot) no symbolic link is ever followed: each
// path is opened from a descriptor of the root without following a link at
// any component (openat2, else one folder at a time), and a link met at any
// level is refused with a message naming it, so nothing is read or written
// through it. Only regular files are read or written there: each file is
// opened without blocking and looked at before its first read or write, and
// a FIFO, socket or device is refused by name (errno ENXIO), so nobody can
// stop a program by planting one. The root path itself may be a link; it is looked at afresh for
// each use (once per RootTurn), so a root that was replaced is found again.
// What is created there gets the data root's group and the shared modes
// (folders 2770, files 0660) whatever the umask.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korval::files {

// How long a lock is waited for before the file counts as "cannot be opened".
inline constexpr std::chrono::milliseconds kLockWait{250};

// The modes of what the suite creates below a data root.
inline constexpr mode_t kSharedFolderMode = 02770;
inline constexpr mode_t kSharedFileMode = 0660;

// Makes root a data root for this process: every function here that is given
// a path below it walks that path without following links. A program calls it
// once it knows its data root; more than one root may be given (the longest
// that holds a path is the one used).
void AddDataRoot(const std::string& root);
// The data root holding path (without a final "/"), or empty.
std::string DataRootOf(const std::string& path);

// While one lives on a thread, each data root's path is looked at only at its
// first use there, not at every use: a program that does several things below
// its root in one step (the kernel's tick) opens one for the step, and a root
// replaced during the step is found again at the next. Turns may nest; the
// outermost one counts.
class RootTurn {
 public:
  RootTurn();
  ~RootTurn();
  RootTurn(const RootTurn&) = delete;
  RootTurn& operator=(const RootTurn&) = delete;

 private:
  bool outermost_;
};

// Why the latest call on this thread that met a symbolic link, a FIFO, a
// socket or a device below a data root refused it (empty when none did). The same text goes to stderr and
// syslog once per path and process.
std::string LastRefusal();
void ClearRefusal();

// What an entry is, without following a link.
enum class Kind { Missing, File, Folder, Link, Other };
Kind KindOf(const std::string& path);
// lstat of path, reached without following a link below a data root.
std::optional<struct stat> StatEntry(const std::string& path);

struct Entry {
  std::string name;
  Kind kind;
};
// The entries of a folder (without "." and ".."), sorted by name; nullopt when
// it cannot be opened as a folder (a link is refused).
std::optional<std::vector<Entry>> ListFolder(const std::string& path);
// Removes an empty folder; a link of that name is not removed.
bool RemoveFolder(const std::string& path);

// Creates path whole with these bytes: they are written to a temporary file in
// the same folder, which is then hard-linked under the name, so no reader ever
// sees the file empty and nothing that exists is replaced.
enum class Made { Created, Exists, Failed };
Made CreateWhole(const std::string& path, std::span<const uint8_t> bytes, std::string* error);
// Replaces path whole with these bytes: they are written to a temporary file
// in the same folder, which is then renamed over the name, so a reader sees
// the old file or the new one, never half of one. A link of that name is
// replaced itself, never what it points at.
bool ReplaceWhole(const std::string& path, std::span<const uint8_t> bytes, std::string* error);

// Opens path like openat(2) would (O_CLOEXEC always) without following a link
// below a data root; a file created below one gets the shared mode and the
// data root's group. Below a data root anything but a regular file or a
// folder is refused without waiting (O_NONBLOCK, taken off again for a file
// unless asked for). -1 with errno set when it fails (ELOOP for a link, ENXIO
// for a FIFO, socket or device).
int OpenFile(const std::string& path, int flags);

// folder + relative, where each component of relative that matches an existing
// entry regardless of case takes that entry's spelling; the rest keeps the
// spelling given. folder ends with "/".
std::string Resolve(const std::string& folder, std::string_view relative);
// Resolve for one name in folder, but nullopt when the folder is known to hold
// no entry of that name in any spelling (it has not changed since it was
// read), so that a caller looking every second for a file that is usually
// missing need not try to open it.
std::optional<std::string> ResolveExisting(const std::string& folder, std::string_view name);

bool Exists(const std::string& path);
bool IsDirectory(const std::string& path);
// Creates one directory level; true when it exists afterwards. Below a data
// root the new folder is 2770 with the data root's group.
bool MakeDirectory(const std::string& path);

// Splits text into lines at CR LF, CR or LF; a final line end adds no empty line.
std::vector<std::string> SplitLines(std::string_view text);

// Reads the whole file under a shared lock; nullopt when missing, unreadable or
// locked longer than kLockWait.
std::optional<std::string> ReadFile(const std::string& path);
std::optional<std::vector<std::string>> ReadLines(const std::string& path);

// Appends line + CR LF under an exclusive lock, creating the file when
// missing. Whole or absent: see LockedFile::Append.
bool AppendLine(const std::string& path, std::string_view line);

// Rewrites the whole file with each line followed by CR LF, under an exclusive lock.
bool WriteLines(const std::string& path, const std::vector<std::string>& lines);

// Rewrites the whole file with exactly these bytes, under an exclusive lock;
// on a full disk the file keeps its old bytes.
bool WriteFile(const std::string& path, std::string_view bytes);

enum class Create { No, IfMissing };
// Writes bytes at offset under an exclusive lock, never truncating. With
// Create::No a missing file is not created and false is returned.
bool WriteAt(const std::string& path, uint64_t offset, std::span<const uint8_t> bytes,
             Create create = Create::No);

// Creates an empty file when missing; true when it exists afterwards.
bool Touch(const std::string& path);
bool Remove(const std::string& path);

// An open file descriptor with an advisory lock (flock), released on destruction.
class LockedFile {
 public:
  enum class Mode { Read, ReadWrite, Append };
  // Opens path (creating it when create is true) and waits up to wait for the
  // lock: shared for Read, exclusive otherwise. ok() tells whether both worked.
  LockedFile(const std::string& path, Mode mode, bool create,
             std::chrono::milliseconds wait = kLockWait);
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Reads up to max bytes from offset; fewer when the file is shorter.
  std::optional<std::vector<uint8_t>> ReadAt(uint64_t offset, size_t max);
  // Writes bytes at offset; on a full disk nothing is changed (the space is
  // reserved before the first byte is written).
  bool WriteAt(uint64_t offset, std::span<const uint8_t> bytes);
  // Adds bytes at the end, whole or not at all: a write that fails or falls
  // short (a full disk, a quota) is cut back to the size the file had, so
  // that no reader ever meets half a record and the next append does not
  // glue onto one. errno tells why it failed.
  bool Append(std::string_view bytes);
  // The file's size now; nullopt when it cannot be had.
  std::optional<uint64_t> Size() const;

 private:
  int fd_ = -1;
  Mode mode_ = Mode::Read;
};

}  // namespace korval::files
