// File access as every program of the suite does it: names resolved without
// regard to letter case, lines ended by CR LF (CR or LF alone accepted when
// reading), and an advisory lock held around each shared read or write.
#pragma once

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
// Creates one directory level; true when it exists afterwards.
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
