// The journal's month files as its writer and its readers both find them
// (event_journal.cpp and event_journal_read.cpp); no other module uses this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/formats/event_journal.h"
#include "common/platform/files.h"

namespace korval::journal_files {

inline constexpr size_t kReadBlock = 64 * 1024;

struct NamedFile {
  JournalFileId id;
  std::string name;
  // A FIFO, socket or device under a journal file's name: never read or
  // written (the open refuses it), passed over by readers and writers alike.
  bool special = false;
};

// The journal folder of the data root, ending with "/".
std::string JournalFolder(const std::string& dataRoot);
// The month files of the folder, oldest first; of two names of the same
// month and part (letter case) the smaller, but a file always before a
// special entry.
std::vector<NamedFile> ListJournal(const std::string& folder);
// After an open of path failed: whether it failed because a FIFO, socket or
// device is there (refused, and told once, by the open), which readers and
// the writer pass over as if that name were not there.
bool PassOver(const std::string& path);
// How many such names one append passes over before it gives up.
inline constexpr int kMostPassedOver = 8;
// A file name's order key; names that are no journal file go first.
JournalFileId OrderOf(const std::string& name);
// The position just after the last LF of the file's first `size` bytes that
// is at most kJournalLineLimit back: where whole lines end.
uint64_t WholeLinesEnd(files::LockedFile& file, uint64_t size);

}  // namespace korval::journal_files
