// A small file that a reader must see whole, old or new, never half (the
// mail hand-over files, the service's cursor and state).
#pragma once

#include <string>
#include <string_view>

namespace korval {

// Writes bytes into path whole: a temporary file beside it, flushed to disk,
// renamed over path, and the folder flushed. False when any step failed (the
// old file then stays as it was).
bool WriteFileWhole(const std::string& path, std::string_view bytes);

}  // namespace korval
