#include "tray/file_stamp.h"

#include <sys/stat.h>

#include <chrono>

#include "common/platform/files.h"

namespace korval::tray {

// The entry itself: a link below the data root is no file of the suite.
std::optional<FileStamp> StampOf(const std::string& path) {
  const auto st = files::StatEntry(path);
  if (!st || !S_ISREG(st->st_mode)) {
    return std::nullopt;
  }
  FileStamp stamp;
  // On the file system's clock, as std::filesystem gives it.
  const std::chrono::system_clock::time_point modified{std::chrono::duration_cast<
      std::chrono::system_clock::duration>(std::chrono::seconds(st->st_mtim.tv_sec) +
                                           std::chrono::nanoseconds(st->st_mtim.tv_nsec))};
  stamp.modifiedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::file_clock::from_sys(modified).time_since_epoch())
                         .count();
  stamp.size = static_cast<int64_t>(st->st_size);
  return stamp;
}

}  // namespace korval::tray
