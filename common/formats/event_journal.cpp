// The event journal's files: the record's line, written string by string so
// that its bytes stay as docs/journal.md gives them, the month files and
// their parts, and the appends. The readers are in event_journal_read.cpp,
// apart, so that a program that only writes (the kernel) links no JSON
// reader.
#include "common/formats/event_journal.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "common/base/json.h"
#include "common/formats/event_journal_files.h"
#include "common/base/rfc3339.h"
#include "common/platform/files.h"

namespace korval {
namespace {

// Reads exactly count decimal digits from at, without sign or spaces; for "2026-12-19" with at 5
// and count 2 it gives 12. The callers pass at most 6 digits, so the int cannot overflow. On a
// non-digit, out may already hold the digits before it, so use it only after true.
bool Digits(std::string_view text, size_t at, size_t count, int& out) {
  if (at + count > text.size()) {
    return false;
  }
  out = 0;
  for (size_t k = 0; k < count; ++k) {
    const char c = text[at + k];
    if (c < '0' || c > '9') {
      return false;
    }
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

namespace journal_files {

std::string JournalFolder(const std::string& dataRoot) {
  return files::Resolve(dataRoot, kJournalFolderName) + "/";
}

std::vector<NamedFile> ListJournal(const std::string& folder) {
  std::vector<NamedFile> found;
  const auto entries = files::ListFolder(folder);
  if (!entries) {
    return found;
  }
  for (const files::Entry& entry : *entries) {
    if (const auto id = ParseJournalFileName(entry.name)) {
      found.push_back({*id, entry.name, entry.kind == files::Kind::Other});
    }
  }
  // Two names of the same month and part (letter case) keep the smaller, but
  // a file always wins over a special entry.
  std::sort(found.begin(), found.end(), [](const NamedFile& a, const NamedFile& b) {
    // Special entries sort behind ordinary files of the same id, and then the names decide:
    // "202612.JSONL" comes before "202612.jsonl", as 'J' is the smaller byte.
    if (a.id != b.id) {
      return a.id < b.id;
    }
    return a.special != b.special ? b.special : a.name < b.name;
  });
  // std::unique keeps the first entry of each run of equal ids, so the sort above must put the
  // preferred name first.
  found.erase(std::unique(found.begin(), found.end(),
                          [](const NamedFile& a, const NamedFile& b) { return a.id == b.id; }),
              found.end());
  return found;
}

bool PassOver(const std::string& path) {
  return files::KindOf(path) == files::Kind::Other;
}

// {0, 0} lies before any parsed id, whose month and part are both at least 1, so with an empty or
// foreign name reading starts at the oldest file.
JournalFileId OrderOf(const std::string& name) {
  if (name.empty()) {
    return {0, 0};
  }
  return ParseJournalFileName(name).value_or(JournalFileId{0, 0});
}

uint64_t WholeLinesEnd(files::LockedFile& file, uint64_t size) {
  if (size == 0) {
    return 0;
  }
  const uint64_t back = std::min<uint64_t>(size, kJournalLineLimit + 1);
  const auto tail = file.ReadAt(size - back, static_cast<size_t>(back));
  if (!tail) {
    return size;
  }
  const std::string_view text(reinterpret_cast<const char*>(tail->data()), tail->size());
  const size_t lf = text.rfind('\n');
  if (lf == std::string_view::npos) {
    return back == size ? 0 : size;  // an overlong fragment: past it
  }
  // For size 20000 the window starts at 3615; an LF at index 16000 in it gives 3615 + 16000 + 1 =
  // 19616, the first byte after that LF.
  return size - back + lf + 1;
}

}  // namespace journal_files

using namespace journal_files;

std::strong_ordering JournalPosition::operator<=>(const JournalPosition& other) const {
  const JournalFileId mine = OrderOf(file);
  const JournalFileId theirs = OrderOf(other.file);
  // Ids compare as numbers, so part 10 follows part 2, where plain text order would put "-10"
  // before "-2".
  if (mine != theirs) {
    return mine < theirs ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // Same id but different letter case: the names decide, so that positions which the defaulted ==
  // calls different do not order as equal.
  if (file != other.file) {
    return file <=> other.file;
  }
  return offset <=> other.offset;
}

std::optional<JournalFileId> ParseJournalFileName(std::string_view name) {
  int yyyymm = 0;
  if (!Digits(name, 0, 6, yyyymm) || yyyymm % 100 < 1 || yyyymm % 100 > 12) {
    return std::nullopt;
  }
  int part = 1;
  size_t at = 6;
  if (at < name.size() && name[at] == '-') {
    ++at;
    const size_t start = at;
    while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at]))) {
      ++at;
    }
    // A part suffix has 1 to 6 digits, no leading zero and a value from 2 up, so "-1" and "-02"
    // are refused and part 1 keeps its one form without a suffix.
    if (at == start || at - start > 6 || name[start] == '0' ||
        !Digits(name, start, at - start, part) || part < 2) {
      return std::nullopt;
    }
  }
  const std::string_view extension = name.substr(at);
  // The length is checked first because the view has no terminating null of its own; strncasecmp
  // then stays within its 6 bytes.
  if (extension.size() != 6 || strncasecmp(extension.data(), ".jsonl", 6) != 0) {
    return std::nullopt;
  }
  return JournalFileId{yyyymm, part};
}

std::string JournalFileName(std::string_view yyyymm, int part) {
  std::string name(yyyymm);
  if (part > 1) {
    name += '-';
    name += std::to_string(part);
  }
  return name + ".jsonl";
}

std::vector<std::string> JournalFiles(const std::string& dataRoot) {
  std::vector<std::string> names;
  for (NamedFile& file : ListJournal(JournalFolder(dataRoot))) {
    names.push_back(std::move(file.name));
  }
  return names;
}

JournalRecord MakeJournalRecord(DateTime localNow, uint16_t group, int device,
                                std::string address, std::string name, int code,
                                std::string text) {
  JournalRecord record;
  record.time = Rfc3339(localNow);
  // Taken from the text just written, so a reader parsing the line gets the same seconds. If that
  // text does not parse, the local time is converted instead, and -1 marks that neither way
  // worked.
  record.epochSeconds = ParseRfc3339(record.time)
                            .value_or(LocalToEpoch(ToLocalTime(localNow)).value_or(-1));
  record.group = group;
  record.device = device;
  record.address = std::move(address);
  record.name = std::move(name);
  record.code = code;
  record.text = std::move(text);
  return record;
}

std::string JournalLine(const JournalRecord& record) {
  std::string line = "{\"time\":";
  AppendJsonString(line, record.time, 64);
  line += ",\"group\":" + std::to_string(record.group);
  line += ",\"device\":" + std::to_string(record.device);
  line += ",\"address\":";
  AppendJsonString(line, record.address, 64);
  line += ",\"name\":";
  AppendJsonString(line, record.name, kJournalFieldLimit);
  line += ",\"code\":" + std::to_string(record.code);
  line += ",\"text\":";
  AppendJsonString(line, record.text, kJournalFieldLimit);
  line += "}\n";
  return line;
}

bool AppendJournalRecord(const std::string& dataRoot, const JournalRecord& record) {
  int year = 0, month = 0;
  // Year and month are checked because both go into the file name below: a time starting "2026-12"
  // gives "202612".
  if (!Digits(record.time, 0, 4, year) || record.time.size() < 7 ||
      !Digits(record.time, 5, 2, month) || month < 1 || month > 12) {
    return false;
  }
  const std::string yyyymm = record.time.substr(0, 4) + record.time.substr(5, 2);
  const std::string folder = JournalFolder(dataRoot);
  if (!files::MakeDirectory(folder.substr(0, folder.size() - 1))) {
    return false;
  }
  // Starts at the highest part present, even if a lower one has room, so that a month's records
  // stay in the order they were appended.
  int part = 1;
  for (const NamedFile& file : ListJournal(folder)) {
    if (file.id.yyyymm == year * 100 + month) {
      part = std::max(part, file.id.part);
    }
  }
  std::string line = JournalLine(record);
  for (int passedOver = 0;;) {
    const std::string path = files::Resolve(folder, JournalFileName(yyyymm, part));
    files::LockedFile file(path, files::LockedFile::Mode::ReadWrite, true);
    const std::optional<uint64_t> size = file.ok() ? file.Size() : std::nullopt;
    // Each special entry moves the append one part on, up to 8 times; the ninth ends it with
    // false. Full parts do not count towards that.
    if (!size && PassOver(path) && ++passedOver <= kMostPassedOver) {
      ++part;  // a FIFO or the like in the part's place: the record goes into the next
      continue;
    }
    if (!size) {
      return false;
    }
    // An empty file takes the line whatever its length, so a newly made part ends the search.
    // Reaching exactly the limit is still allowed.
    if (*size > 0 && *size + line.size() > kJournalFileLimit) {
      ++part;  // another writer may have opened that part already: it is taken as found
      continue;
    }
    // A file that a crash left ending in the middle of a line: that fragment
    // stays a damaged line of its own instead of spoiling this record.
    if (*size > 0) {
      const auto last = file.ReadAt(*size - 1, 1);
      if (last && !last->empty() && (*last)[0] != '\n') {
        line.insert(line.begin(), '\n');
      }
    }
    return file.Append(line);
  }
}

JournalPosition JournalEnd(const std::string& dataRoot) {
  const std::string folder = JournalFolder(dataRoot);
  const std::vector<NamedFile> list = ListJournal(folder);
  if (list.empty()) {
    return {};
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const std::string& name = it->name;
    files::LockedFile file(folder + name, files::LockedFile::Mode::Read, false);
    const std::optional<uint64_t> size = file.ok() ? file.Size() : std::nullopt;
    if (!size && PassOver(folder + name)) {
      continue;
    }
    if (!size) {
      // The file cannot be opened or measured now, so its start is given: reading on from there
      // repeats records rather than skipping them.
      return {name, 0};
    }
    return {name, WholeLinesEnd(file, *size)};
  }
  return {};
}

}  // namespace korval
