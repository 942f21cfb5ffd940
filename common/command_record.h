// The 8-byte command record of the suite's command files: byte 0 the code,
// the kernel's file also uses byte 1 (target) and byte 2 (argument).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/files.h"

namespace korval {

using CommandRecord = std::array<uint8_t, 8>;

// Up to 8 bytes from offset 0; missing bytes read as 0. nullopt when the file
// is missing, unreadable or stays locked.
std::optional<CommandRecord> ReadCommandRecord(const std::string& path);

// Writes the 8 bytes at offset 0 of an existing file, never creating or
// truncating it (outside programs may pass Create::IfMissing).
bool WriteCommandRecord(const std::string& path, const CommandRecord& record,
                        files::Create create = files::Create::No);

// Reads the record and, when its code is not 0, writes it back with the code
// cleared, holding one exclusive lock from the read to the write-back so that
// a writer that takes the lock never loses a command in between. Returns what
// was read; nullopt as for ReadCommandRecord.
std::optional<CommandRecord> ConsumeCommandRecord(const std::string& path);

}  // namespace korval
