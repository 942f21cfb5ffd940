// The service's side of "LastEvent.Txt": it reads the last line every tick
// and trims the file by one line a tick down to 3 lines. The kernels append
// to the same file under its flock; the trim holds that lock from its read to
// its write-back and rewrites the file in place, so an appended line waits
// for the trim and lands after it instead of being lost.
#pragma once

#include "common/formats/data_root.h"

#include <optional>
#include <string>

namespace korval::service {

inline constexpr size_t kKeptEventLines = 3;

// One tick's look at the file at path: nullopt when it does not exist;
// otherwise its last line (empty when it has none) after the first line was
// removed from a file of more than 3 lines. Throws when the file exists but
// cannot be opened, locked or written.
std::optional<std::string> WatchEventFile(const std::string& path);

}  // namespace korval::service
