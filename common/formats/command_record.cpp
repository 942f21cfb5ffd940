// The 8-byte command record. The reader's read and its write-back happen under
// one lock, so a writer that also takes the lock lands its command either
// before the read or after the write-back, never in between.
#include "common/formats/command_record.h"

#include <algorithm>

namespace korval {
namespace {

std::optional<CommandRecord> ReadRecord(files::LockedFile& file) {
  const auto bytes = file.ReadAt(0, CommandRecord{}.size());
  if (!bytes) {
    return std::nullopt;
  }
  CommandRecord record{};
  std::copy(bytes->begin(), bytes->end(), record.begin());
  return record;
}

}  // namespace

std::optional<CommandRecord> ReadCommandRecord(const std::string& path) {
  files::LockedFile file(path, files::LockedFile::Mode::Read, false);
  if (!file.ok()) {
    return std::nullopt;
  }
  return ReadRecord(file);
}

bool WriteCommandRecord(const std::string& path, const CommandRecord& record,
                        files::Create create) {
  return files::WriteAt(path, 0, record, create);
}

std::optional<CommandRecord> ConsumeCommandRecord(const std::string& path) {
  files::LockedFile file(path, files::LockedFile::Mode::ReadWrite, false);
  if (!file.ok()) {
    return std::nullopt;
  }
  const auto record = ReadRecord(file);
  if (record && (*record)[0] != 0) {
    CommandRecord cleared = *record;
    cleared[0] = 0;
    file.WriteAt(0, cleared);
  }
  return record;
}

}  // namespace korval
