// The event journal's files: the record's line (written string by string so
// that its bytes stay as docs/journal.md gives them, read as any JSON of the
// suite is read: common/base/json.h), the month files and their parts, and
// the readers forward from a position and backward from the end.
#include "common/formats/event_journal.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "common/base/json.h"
#include "common/base/rfc3339.h"
#include "common/base/utf8.h"
#include "common/platform/files.h"

namespace korval {
namespace {

constexpr size_t kReadBlock = 64 * 1024;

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

// ---- files -------------------------------------------------------------

std::string JournalFolder(const std::string& dataRoot) {
  return files::Resolve(dataRoot, kJournalFolderName) + "/";
}

struct NamedFile {
  JournalFileId id;
  std::string name;
};

std::vector<NamedFile> ListJournal(const std::string& folder) {
  std::vector<NamedFile> found;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    return found;
  }
  while (const dirent* entry = readdir(dir)) {
    if (const auto id = ParseJournalFileName(entry->d_name)) {
      found.push_back({*id, entry->d_name});
    }
  }
  closedir(dir);
  // Two names of the same month and part (letter case) keep the smaller.
  std::sort(found.begin(), found.end(), [](const NamedFile& a, const NamedFile& b) {
    return a.id != b.id ? a.id < b.id : a.name < b.name;
  });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const NamedFile& a, const NamedFile& b) { return a.id == b.id; }),
              found.end());
  return found;
}

// A file name's order key; names that are no journal file go first.
JournalFileId OrderOf(const std::string& name) {
  if (name.empty()) {
    return {0, 0};
  }
  return ParseJournalFileName(name).value_or(JournalFileId{0, 0});
}

// The position just after the last LF of the file's first `size` bytes that
// is at most kJournalLineLimit back: where whole lines end.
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
  return size - back + lf + 1;
}

}  // namespace

std::strong_ordering JournalPosition::operator<=>(const JournalPosition& other) const {
  const JournalFileId mine = OrderOf(file);
  const JournalFileId theirs = OrderOf(other.file);
  if (mine != theirs) {
    return mine < theirs ? std::strong_ordering::less : std::strong_ordering::greater;
  }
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
    if (at == start || at - start > 6 || name[start] == '0' ||
        !Digits(name, start, at - start, part) || part < 2) {
      return std::nullopt;
    }
  }
  const std::string_view extension = name.substr(at);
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

std::optional<JournalRecord> ParseJournalLine(std::string_view line) {
  if (line.size() > kJournalLineLimit || !IsValidUtf8(line)) {
    return std::nullopt;
  }
  const auto object = ParseJsonObject(line);
  if (!object) {
    return std::nullopt;
  }
  const auto text = [&](const char* key, std::string& out) {
    const auto found = object->find(key);
    if (found == object->end() || !found->is_string()) {
      return false;
    }
    out = found->get_ref<const std::string&>();
    return true;
  };
  // A whole number (no fraction, no exponent) within minimum..maximum.
  const auto number = [&](const char* key, int64_t minimum, int64_t maximum, int64_t& out) {
    const auto found = object->find(key);
    if (found == object->end()) {
      return false;
    }
    if (found->is_number_unsigned()) {
      const auto value = found->get<uint64_t>();
      if (value > static_cast<uint64_t>(maximum)) {
        return false;
      }
      out = static_cast<int64_t>(value);
    } else if (found->is_number_integer()) {
      out = found->get<int64_t>();
    } else {
      return false;
    }
    return out >= minimum && out <= maximum;
  };
  JournalRecord record;
  int64_t group = 0, device = 0, code = 0;
  if (!text("time", record.time) || !text("address", record.address) ||
      !text("name", record.name) || !text("text", record.text) ||
      !number("group", 0, 65535, group) || !number("device", 0, 1000000, device) ||
      !number("code", 0, 1000000, code)) {
    return std::nullopt;
  }
  record.group = static_cast<uint16_t>(group);
  record.device = static_cast<int>(device);
  record.code = static_cast<int>(code);
  const auto epoch = ParseRfc3339(record.time);
  if (!epoch) {
    return std::nullopt;
  }
  record.epochSeconds = *epoch;
  return record;
}

bool AppendJournalRecord(const std::string& dataRoot, const JournalRecord& record) {
  int year = 0, month = 0;
  if (!Digits(record.time, 0, 4, year) || record.time.size() < 7 ||
      !Digits(record.time, 5, 2, month) || month < 1 || month > 12) {
    return false;
  }
  const std::string yyyymm = record.time.substr(0, 4) + record.time.substr(5, 2);
  const std::string folder = JournalFolder(dataRoot);
  if (!files::MakeDirectory(folder.substr(0, folder.size() - 1))) {
    return false;
  }
  int part = 1;
  for (const NamedFile& file : ListJournal(folder)) {
    if (file.id.yyyymm == year * 100 + month) {
      part = std::max(part, file.id.part);
    }
  }
  std::string line = JournalLine(record);
  for (;;) {
    files::LockedFile file(files::Resolve(folder, JournalFileName(yyyymm, part)),
                           files::LockedFile::Mode::ReadWrite, true);
    const std::optional<uint64_t> size = file.ok() ? file.Size() : std::nullopt;
    if (!size) {
      return false;
    }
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
  const std::string& name = list.back().name;
  files::LockedFile file(folder + name, files::LockedFile::Mode::Read, false);
  const std::optional<uint64_t> size = file.ok() ? file.Size() : std::nullopt;
  if (!size) {
    return {name, 0};
  }
  return {name, WholeLinesEnd(file, *size)};
}

JournalRead ReadJournal(const std::string& dataRoot, const JournalPosition& from,
                        size_t maxRecords) {
  JournalRead result;
  result.next = from;
  const std::string folder = JournalFolder(dataRoot);
  const std::vector<NamedFile> list = ListJournal(folder);
  // The file to start in: the one named, else the first after it.
  size_t index = 0;
  uint64_t offset = 0;
  const JournalFileId wanted = OrderOf(from.file);
  while (index < list.size() && list[index].id < wanted) {
    ++index;
  }
  if (index < list.size() && list[index].id == wanted) {
    offset = from.offset;
  }
  const auto damaged = [&](const std::string& file, uint64_t at) {
    if (result.damaged++ == 0) {
      result.firstDamaged = JournalPosition{file, at};
    }
  };
  for (; index < list.size(); ++index) {
    const std::string& name = list[index].name;
    const bool newest = index + 1 == list.size();
    files::LockedFile file(folder + name, files::LockedFile::Mode::Read, false);
    const std::optional<uint64_t> size = file.ok() ? file.Size() : std::nullopt;
    if (!size) {
      result.next = {name, offset};  // held or gone: tried again next time
      return result;
    }
    offset = std::min(offset, *size);
    std::string pending;  // bytes from lineStart on that hold no LF yet
    uint64_t lineStart = offset;
    bool overlong = false;
    while (offset < *size) {
      const auto block = file.ReadAt(offset, static_cast<size_t>(std::min<uint64_t>(
                                                 kReadBlock, *size - offset)));
      if (!block || block->empty()) {
        break;
      }
      const std::string_view text(reinterpret_cast<const char*>(block->data()), block->size());
      size_t at = 0;
      while (at < text.size()) {
        const size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos) {
          if (!overlong) {
            pending.append(text.substr(at));
            if (pending.size() > kJournalLineLimit) {
              overlong = true;
              pending.clear();
            }
          }
          break;
        }
        if (!overlong) {
          pending.append(text.substr(at, lf - at));
        }
        std::optional<JournalRecord> record;
        if (!overlong) {
          record = ParseJournalLine(pending);
        }
        if (record) {
          record->position = {name, lineStart};
          result.records.push_back(std::move(*record));
        } else {
          damaged(name, lineStart);
        }
        lineStart = offset + lf + 1;
        pending.clear();
        overlong = false;
        at = lf + 1;
        if (result.records.size() >= maxRecords) {
          result.next = {name, lineStart};
          return result;
        }
      }
      offset += block->size();
    }
    if (lineStart < *size) {
      if (newest) {
        // An append in progress, or a fragment the next append closes.
        result.next = {name, lineStart};
        return result;
      }
      damaged(name, lineStart);
    }
    result.next = {name, *size};
    offset = 0;
  }
  return result;
}

JournalNewest ReadJournalNewest(const std::string& dataRoot, const JournalFilter& filter,
                                size_t limit) {
  JournalNewest result;
  const std::string folder = JournalFolder(dataRoot);
  const std::vector<NamedFile> list = ListJournal(folder);
  bool first = true;
  for (auto it = list.rbegin(); it != list.rend() && result.records.size() < limit; ++it) {
    files::LockedFile file(folder + it->name, files::LockedFile::Mode::Read, false);
    const std::optional<uint64_t> size = file.ok() ? file.Size() : std::nullopt;
    if (!size) {
      if (first) {
        result.end = {it->name, 0};
      }
      first = false;
      continue;
    }
    uint64_t end = *size;
    if (first) {
      end = WholeLinesEnd(file, *size);
      result.end = {it->name, end};
      first = false;
    }
    // carry holds the bytes [pos, pos + carry.size()): whole lines, of which
    // the first may still begin further back.
    std::string carry;
    uint64_t pos = end;
    bool skipping = false;  // inside a line too long to be a record
    bool older = false;
    const auto take = [&](std::string_view line, uint64_t at) {
      const std::optional<JournalRecord> record = ParseJournalLine(line);
      if (!record) {
        ++result.damaged;
        return;
      }
      if (filter.since && record->epochSeconds < *filter.since) {
        older = true;
        return;
      }
      if ((filter.group && record->group != *filter.group) ||
          (filter.device && record->device != *filter.device)) {
        return;
      }
      result.records.push_back(*record);
      result.records.back().position = {it->name, at};
    };
    // A last line without its LF (only an older part can end so) is read as
    // if the LF were there.
    if (end > 0) {
      const uint64_t back = std::min<uint64_t>(end, kReadBlock);
      const auto block = file.ReadAt(end - back, static_cast<size_t>(back));
      if (!block || block->size() != back) {
        continue;
      }
      carry.assign(reinterpret_cast<const char*>(block->data()), block->size());
      if (carry.back() != '\n') {
        carry += '\n';
      }
      pos = end - back;
    }
    while (!older && result.records.size() < limit) {
      const size_t lf = carry.size() >= 2 ? carry.rfind('\n', carry.size() - 2) : std::string::npos;
      if (lf != std::string::npos) {
        if (skipping) {
          ++result.damaged;
          skipping = false;
        } else {
          take(std::string_view(carry).substr(lf + 1, carry.size() - lf - 2), pos + lf + 1);
        }
        carry.resize(lf + 1);
        continue;
      }
      if (pos == 0) {
        if (skipping) {
          ++result.damaged;
        } else if (!carry.empty()) {
          take(std::string_view(carry).substr(0, carry.size() - 1), 0);
        }
        break;
      }
      if (carry.size() > kJournalLineLimit + 1) {
        skipping = true;
        carry = "\n";  // stands for the line's end; its start is still to find
      }
      const uint64_t back = std::min<uint64_t>(pos, kReadBlock);
      const auto block = file.ReadAt(pos - back, static_cast<size_t>(back));
      if (!block || block->size() != back) {
        break;
      }
      carry.insert(0, reinterpret_cast<const char*>(block->data()), block->size());
      pos -= back;
    }
    if (older) {
      break;
    }
  }
  return result;
}

}  // namespace korval
