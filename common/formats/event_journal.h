// The event journal: one structured record per event that a kernel records,
// in the data root's folder "Journal", for the programs that must see every
// event with its date, group, address and code (the service's mails,
// `korvalctl events`, the bridge). "LastEvent.Txt" and the monthly logs stay
// as they are beside it.
//
// Files: "Journal/YYYYMM.jsonl", one per local month of the events; a month
// file that would grow past kJournalFileLimit continues in "YYYYMM-2.jsonl",
// "YYYYMM-3.jsonl" and so on. Each line is one record, a JSON object ended by
// LF, in valid UTF-8 (bytes of a name or text that are not UTF-8 become
// U+FFFD; control characters are escaped):
//   {"time":"2026-12-19T09:30:00+01:00","group":7001,"device":3,
//    "address":"192.168.1.10","name":"UPS one","code":5,
//    "text":"UPS running on battery"}
// time is local with its UTC offset (RFC 3339), device the 1-based number of
// the device in the group's lists, code the kernel's event code. Writers
// append a record whole or not at all under an exclusive flock of the file;
// readers skip, and count, any line that is not a whole valid record.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/clock.h"
#include "common/base/rfc3339.h"  // the records' times

namespace korval {

inline constexpr const char* kJournalFolderName = "Journal";
// A month file is not made longer than this; the next record opens the next part.
inline constexpr uint64_t kJournalFileLimit = 16ull * 1024 * 1024;
// Longer lines are no records (a writer never makes one: names and texts are
// cut to kJournalFieldLimit bytes first).
inline constexpr size_t kJournalLineLimit = 16 * 1024;
inline constexpr size_t kJournalFieldLimit = 1000;

// A place in the journal: the file's name ("YYYYMM.jsonl" or
// "YYYYMM-N.jsonl") and a byte offset in it, always at the start of a line.
// Positions order as the journal grows: by month, then part, then offset. The
// empty file name is the place before the first file.
struct JournalPosition {
  std::string file;
  uint64_t offset = 0;

  bool operator==(const JournalPosition&) const = default;
  std::strong_ordering operator<=>(const JournalPosition& other) const;
};

struct JournalRecord {
  std::string time;  // "2026-12-19T09:30:00+01:00"
  int64_t epochSeconds = 0;  // the same moment in seconds since 1970 (UTC)
  uint16_t group = 0;
  int device = 0;
  std::string address;
  std::string name;
  int code = 0;
  std::string text;
  // Where its line starts; filled by the readers, ignored by the writer.
  JournalPosition position;
};

// A record of an event now: time and epochSeconds from the local date-time
// value, the offset being the one the local time zone has at that moment.
JournalRecord MakeJournalRecord(DateTime localNow, uint16_t group, int device,
                                std::string address, std::string name, int code,
                                std::string text);

// The record's line, LF included. Invalid UTF-8 becomes U+FFFD; names and
// texts are then cut to kJournalFieldLimit bytes (at a character), so that a
// record read back and written again gives the same line.
std::string JournalLine(const JournalRecord& record);
// A line without its LF; nullopt when it is not a whole valid record (not one
// JSON object, invalid UTF-8, a key missing or of the wrong type, a time that
// is no RFC 3339 time). Keys that the reader does not know are skipped.
std::optional<JournalRecord> ParseJournalLine(std::string_view line);

// The file name of a month's part: "YYYYMM.jsonl" for part 1, "YYYYMM-N.jsonl" after.
std::string JournalFileName(std::string_view yyyymm, int part);

// Appends the record to the file of its month (from record.time), opening the
// next part when the line would take the file past kJournalFileLimit, and
// makes "Journal" when missing. Whole or absent: a short write is cut back.
// False when the record was not written.
bool AppendJournalRecord(const std::string& dataRoot, const JournalRecord& record);

// The end of the newest file: where the next record will start (the month of
// a new record aside). {"", 0} when there is no journal yet.
JournalPosition JournalEnd(const std::string& dataRoot);

struct JournalRead {
  std::vector<JournalRecord> records;  // oldest first
  JournalPosition next;                // where to read on from
  size_t damaged = 0;                  // lines skipped as no whole valid record
  std::optional<JournalPosition> firstDamaged;
};

// Up to maxRecords records from `from` on, across the month files in order. A
// file named by `from` that is gone (pruned) is passed over to the next one.
// An unfinished last line of the newest file (a writer in the middle of its
// append) is not read and not counted: next stays before it.
JournalRead ReadJournal(const std::string& dataRoot, const JournalPosition& from,
                        size_t maxRecords);

struct JournalFilter {
  std::optional<int64_t> since;  // epoch seconds: records before are not wanted
  std::optional<uint16_t> group;
  std::optional<int> device;  // with group: that device of the group
};

struct JournalNewest {
  std::vector<JournalRecord> records;  // newest first
  // The end of the journal as it was read: ReadJournal from here gives the
  // records appended afterwards, none twice and none left out.
  JournalPosition end;
  size_t damaged = 0;
};

// Up to limit records that pass the filter, newest first, read from the end
// of the newest file backwards. Reading stops at the first record older than
// filter.since (the files are in the order the events were recorded).
JournalNewest ReadJournalNewest(const std::string& dataRoot, const JournalFilter& filter,
                                size_t limit);

// The journal's files, oldest first (names only).
std::vector<std::string> JournalFiles(const std::string& dataRoot);
// "YYYYMM" and part of a journal file name (any letter case of ".jsonl");
// nullopt for any other name.
struct JournalFileId {
  int yyyymm = 0;
  int part = 1;
  auto operator<=>(const JournalFileId&) const = default;
};
std::optional<JournalFileId> ParseJournalFileName(std::string_view name);

}  // namespace korval
