// When a file was last looked at: its modification time at full resolution
// and its size. A file counts as changed when either differs from the last
// look, so two writes within one second are both seen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korval::tray {

struct FileStamp {
  int64_t modifiedNs = 0;  // nanoseconds of the file system's clock
  int64_t size = -1;       // -1 for a stamp that is not a file's

  bool operator==(const FileStamp&) const = default;
};

// nullopt when the file does not exist (or is no regular file).
std::optional<FileStamp> StampOf(const std::string& path);

}  // namespace korval::tray
