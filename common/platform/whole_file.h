// A small file that a reader must see whole, old or new, never half (the
// mail hand-over files, the service's cursor and state), and one whose room
// is taken before it is written (Herald's result).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korval {

// Writes bytes into path whole: a temporary file beside it, flushed to disk,
// renamed over path, and the folder flushed. False when any step failed (the
// old file then stays as it was).
bool WriteFileWhole(const std::string& path, std::string_view bytes);

// A file written whole into room taken beforehand: path + ".tmp" is created
// and room bytes are allocated in it at once (posix_fallocate); Commit writes
// into that room, cuts the file to what was written, flushes it and renames
// it over path. Writing into blocks already allocated needs no free space.
// A reservation that is never committed is removed again.
class ReservedFile {
 public:
  ReservedFile(std::string path, size_t room);
  ~ReservedFile();
  ReservedFile(const ReservedFile&) = delete;
  ReservedFile& operator=(const ReservedFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Why the room could not be taken or the commit failed.
  const std::string& error() const { return error_; }
  size_t room() const { return room_; }
  // bytes must fit into the room; false (error() says why) when any step failed.
  bool Commit(std::string_view bytes);

 private:
  void Fail(const char* step, int error);

  std::string path_;
  std::string temporary_;
  size_t room_;
  int fd_ = -1;
  std::string error_;
};

}  // namespace korval
