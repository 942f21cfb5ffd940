// The event journal's readers: a line is read as any JSON of the suite is
// read (common/base/json.h) and checked field by field, never trusted; the
// files forward from a position and backward from the end.
#include <algorithm>

#include "common/base/json.h"
#include "common/base/utf8.h"
#include "common/formats/event_journal.h"
#include "common/formats/event_journal_files.h"
#include "common/platform/files.h"

namespace korval {

using namespace journal_files;

// Cheap checks of length and encoding come before the JSON parse. Then every needed key must be
// present with the right type and range, and the time must parse; a single failure gives nullopt,
// never a half-filled record. The position stays empty here, as only the callers know where the
// line began.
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
    // The unsigned case goes first, since is_number_integer is also true for it. Comparing before
    // the cast matters: 18446744073709551615 cast to int64_t would be -1.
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
  // The ranges checked above make these narrowing casts exact.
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
  // The offset holds only for the file it was given for. If "202611.jsonl" is gone and
  // "202612.jsonl" comes next, that one is read from 0.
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
    if (!size && PassOver(folder + name)) {
      offset = 0;
      continue;
    }
    if (!size) {
      result.next = {name, offset};  // held or gone: tried again next time
      return result;
    }
    offset = std::min(offset, *size);
    std::string pending;  // bytes from lineStart on that hold no LF yet
    // The file offset of the line being gathered, while offset is that of the current block; the
    // two differ when a line spans blocks.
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
            // Dropping the bytes keeps memory bounded by the line limit plus one block. The rest
            // of the line is skipped up to its LF, where it counts as one damaged line.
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
        // For a block at 65536 with the LF at index 99, the next line starts at 65536 + 99 + 1 =
        // 65636.
        lineStart = offset + lf + 1;
        pending.clear();
        overlong = false;
        at = lf + 1;
        // Stopping right after a line leaves next at the start of the following one, so the next
        // call neither repeats nor loses a record.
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

// Walks the files from the newest back and, within each, splits lines off the end of a buffer that
// grows at its front by blocks. The filter is applied after parsing, so damaged lines are counted
// whatever group or device is asked for.
JournalNewest ReadJournalNewest(const std::string& dataRoot, const JournalFilter& filter,
                                size_t limit) {
  JournalNewest result;
  const std::string folder = JournalFolder(dataRoot);
  const std::vector<NamedFile> list = ListJournal(folder);
  bool first = true;
  for (auto it = list.rbegin(); it != list.rend() && result.records.size() < limit; ++it) {
    files::LockedFile file(folder + it->name, files::LockedFile::Mode::Read, false);
    const std::optional<uint64_t> size = file.ok() ? file.Size() : std::nullopt;
    if (!size && PassOver(folder + it->name)) {
      continue;
    }
    if (!size) {
      // The first file that is not a special entry sets the end. With 0 as the offset, a later
      // ReadJournal starts at the beginning of this unread file.
      if (first) {
        result.end = {it->name, 0};
      }
      first = false;
      continue;
    }
    uint64_t end = *size;
    if (first) {
      // Bytes after the last LF may be an append in progress, so they are left to a later
      // ReadJournal and not counted as damaged.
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
      // Sets a flag, as a lambda cannot break out of the loops; the inner loop's condition and the
      // check after that loop both read it.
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
      // Searching from size - 2 steps over the LF that ends the last line. With "a\nb\n" it finds
      // index 1, so "b" has length 4 - 1 - 2 = 1 and starts at pos + 2; carry is then cut to
      // "a\n".
      const size_t lf = carry.size() >= 2 ? carry.rfind('\n', carry.size() - 2) : std::string::npos;
      if (lf != std::string::npos) {
        // This LF ends the line before the overlong one, whose start is thereby found, so it is
        // counted once.
        if (skipping) {
          ++result.damaged;
          skipping = false;
        } else {
          take(std::string_view(carry).substr(lf + 1, carry.size() - lf - 2), pos + lf + 1);
        }
        carry.resize(lf + 1);
        continue;
      }
      // No LF precedes the first line of a file, so reaching offset 0 completes it.
      if (pos == 0) {
        if (skipping) {
          ++result.damaged;
        } else if (!carry.empty()) {
          take(std::string_view(carry).substr(0, carry.size() - 1), 0);
        }
        break;
      }
      // No line start was found yet and the bytes held exceed the longest record plus its LF:
      // 16385 bytes may still be a record, 16386 cannot.
      if (carry.size() > kJournalLineLimit + 1) {
        skipping = true;
        carry = "\n";  // stands for the line's end; its start is still to find
      }
      const uint64_t back = std::min<uint64_t>(pos, kReadBlock);
      const auto block = file.ReadAt(pos - back, static_cast<size_t>(back));
      if (!block || block->size() != back) {
        break;
      }
      // Prepending the block and lowering pos by the same amount keeps carry's first byte at file
      // offset pos, on which the positions given to take rest.
      carry.insert(0, reinterpret_cast<const char*>(block->data()), block->size());
      pos -= back;
    }
    // Files further back hold records appended earlier, so none of them is opened once since is
    // passed.
    if (older) {
      break;
    }
  }
  return result;
}

}  // namespace korval
