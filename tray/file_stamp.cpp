#include "tray/file_stamp.h"

#include <chrono>
#include <filesystem>

namespace korval::tray {

std::optional<FileStamp> StampOf(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) {
    return std::nullopt;
  }
  const auto modified = std::filesystem::last_write_time(path, error);
  if (error) {
    return std::nullopt;
  }
  const auto size = std::filesystem::file_size(path, error);
  if (error) {
    return std::nullopt;
  }
  FileStamp stamp;
  stamp.modifiedNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
  stamp.size = static_cast<int64_t>(size);
  return stamp;
}

}  // namespace korval::tray
