// The event journal's files: the record's line written and read byte by byte
// (no JSON library: the record is one flat object and the reader must never
// trust what it finds), the month files and their parts, and the readers
// forward from a position and backward from the end.
#include "common/formats/event_journal.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/platform/files.h"

namespace korval {
namespace {

constexpr size_t kReadBlock = 64 * 1024;

// ---- UTF-8 -------------------------------------------------------------

// The length of the valid UTF-8 sequence at text[i] and its code point, or 0
// when the bytes there are no valid sequence (overlong forms, surrogates and
// values past U+10FFFF included).
size_t Utf8Sequence(std::string_view text, size_t i, uint32_t& codePoint) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  size_t length = 0;
  uint32_t value = 0;
  uint32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      return 0;
    }
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  codePoint = value;
  return length;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t codePoint = 0;
    const size_t length = Utf8Sequence(text, i, codePoint);
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

void AppendUtf8(std::string& out, uint32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// ---- writing -----------------------------------------------------------

// A JSON string of text: invalid bytes as U+FFFD, C0 and C1 controls and
// DEL escaped, and no more characters than fit into limit bytes of UTF-8, so
// that a field read back and written again stays as it is.
void AppendJsonString(std::string& out, std::string_view text, size_t limit) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    uint32_t codePoint = 0;
    size_t length = Utf8Sequence(text, i, codePoint);
    if (length == 0) {
      codePoint = 0xFFFD;
      length = 1;
    }
    const size_t size = codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
    if (size > limit) {
      break;
    }
    limit -= size;
    if (codePoint == '"' || codePoint == '\\') {
      out += '\\';
      out += static_cast<char>(codePoint);
    } else if (codePoint == '\n') {
      out += "\\n";
    } else if (codePoint == '\r') {
      out += "\\r";
    } else if (codePoint == '\t') {
      out += "\\t";
    } else if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(codePoint));
      out += escaped;
    } else {
      AppendUtf8(out, codePoint);
    }
    i += length;
  }
  out += '"';
}

// ---- reading -----------------------------------------------------------

// A strict reader of one flat JSON object whose values that matter are
// strings and whole numbers; other values (of keys it does not know) are
// checked and skipped.
class ObjectReader {
 public:
  explicit ObjectReader(std::string_view text) : text_(text) {}

  template <typename OnMember>
  bool Read(OnMember onMember) {
    SkipSpace();
    if (!Take('{')) {
      return false;
    }
    SkipSpace();
    if (!Take('}')) {
      for (;;) {
        std::string key;
        SkipSpace();
        if (!String(key)) {
          return false;
        }
        SkipSpace();
        if (!Take(':')) {
          return false;
        }
        SkipSpace();
        if (!onMember(key, *this)) {
          return false;
        }
        SkipSpace();
        if (Take('}')) {
          break;
        }
        if (!Take(',')) {
          return false;
        }
      }
    }
    SkipSpace();
    return at_ == text_.size();
  }

  bool String(std::string& out) {
    if (!Take('"')) {
      return false;
    }
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') {
        return true;
      }
      if (static_cast<uint8_t>(c) < 0x20) {
        return false;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) {
        return false;
      }
      const char e = text_[at_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t unit = 0;
          if (!Hex4(unit)) {
            return false;
          }
          if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
          }
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            uint32_t low = 0;
            if (!Take('\\') || !Take('u') || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, unit);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool Integer(int64_t& out, int64_t minimum, int64_t maximum) {
    const size_t start = at_;
    const bool negative = Take('-');
    if (at_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[at_]))) {
      return false;
    }
    if (text_[at_] == '0' && at_ + 1 < text_.size() &&
        std::isdigit(static_cast<unsigned char>(text_[at_ + 1]))) {
      return false;  // no leading zeros in JSON
    }
    int64_t value = 0;
    while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
      if (at_ - start > 12) {
        return false;
      }
      value = value * 10 + (text_[at_++] - '0');
    }
    value = negative ? -value : value;
    if (value < minimum || value > maximum) {
      return false;
    }
    out = value;
    return true;
  }

  // Any JSON value, nested to a small depth.
  bool SkipValue(int depth = 0) {
    if (depth > 8 || at_ >= text_.size()) {
      return false;
    }
    const char c = text_[at_];
    if (c == '"') {
      std::string ignored;
      return String(ignored);
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++at_;
      SkipSpace();
      if (Take(close)) {
        return true;
      }
      for (;;) {
        SkipSpace();
        if (c == '{') {
          std::string ignored;
          if (!String(ignored)) {
            return false;
          }
          SkipSpace();
          if (!Take(':')) {
            return false;
          }
          SkipSpace();
        }
        if (!SkipValue(depth + 1)) {
          return false;
        }
        SkipSpace();
        if (Take(close)) {
          return true;
        }
        if (!Take(',')) {
          return false;
        }
      }
    }
    for (const std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(at_, word.size()) == word) {
        at_ += word.size();
        return true;
      }
    }
    // A number: the JSON grammar's characters, checked loosely.
    const size_t start = at_;
    while (at_ < text_.size() && std::strchr("+-.eE0123456789", text_[at_]) != nullptr) {
      ++at_;
    }
    return at_ > start;
  }

 private:
  bool Take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  void SkipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n')) {
      ++at_;
    }
  }

  bool Hex4(uint32_t& out) {
    if (at_ + 4 > text_.size()) {
      return false;
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[at_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  std::string_view text_;
  size_t at_ = 0;
};

// ---- time --------------------------------------------------------------

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::tm LocalTm(DateTime local) {
  const LocalTime t = ToLocalTime(local);
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = -1;
  return tm;
}

// Seconds since 1970 of a wall-clock reading taken as if it were UTC.
int64_t WallSeconds(const LocalTime& t) {
  return DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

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
  // A FIFO, socket or device under a journal file's name: never read or
  // written (the open refuses it), passed over by readers and writers alike.
  bool special = false;
};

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
    if (a.id != b.id) {
      return a.id < b.id;
    }
    return a.special != b.special ? b.special : a.name < b.name;
  });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const NamedFile& a, const NamedFile& b) { return a.id == b.id; }),
              found.end());
  return found;
}

// After an open of path failed: whether it failed because a FIFO, socket or
// device is there (refused, and told once, by the open), which readers and
// the writer pass over as if that name were not there.
bool PassOver(const std::string& path) {
  return files::KindOf(path) == files::Kind::Other;
}
// How many such names one append passes over before it gives up.
constexpr int kMostPassedOver = 8;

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

int64_t JournalEpochSeconds(DateTime local) {
  std::tm tm = LocalTm(local);
  return static_cast<int64_t>(mktime(&tm));
}

std::string JournalTime(DateTime local) {
  const LocalTime t = ToLocalTime(local);
  const int64_t epoch = JournalEpochSeconds(local);
  // The offset that the zone has at that moment: the wall clock minus UTC.
  const int64_t offset = WallSeconds(t) - epoch;
  const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", t.year, t.month,
                t.day, t.hour, t.minute, t.second, offset < 0 ? '-' : '+',
                static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
  return buffer;
}

std::optional<int64_t> ParseJournalTime(std::string_view time) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(time, 0, 4, year) || time.size() < 20 || time[4] != '-' ||
      !Digits(time, 5, 2, month) || time[7] != '-' || !Digits(time, 8, 2, day) ||
      (time[10] != 'T' && time[10] != 't' && time[10] != ' ') || !Digits(time, 11, 2, hour) ||
      time[13] != ':' || !Digits(time, 14, 2, minute) || time[16] != ':' ||
      !Digits(time, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  size_t at = 19;
  if (at < time.size() && time[at] == '.') {
    const size_t start = ++at;
    while (at < time.size() && std::isdigit(static_cast<unsigned char>(time[at]))) {
      ++at;
    }
    if (at == start) {
      return std::nullopt;
    }
  }
  const std::string_view zone = time.substr(at);
  int64_t offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    int hours = 0, minutes = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, hours) ||
        zone[3] != ':' || !Digits(zone, 4, 2, minutes) || hours > 23 || minutes > 59) {
      return std::nullopt;
    }
    offset = (hours * 60 + minutes) * 60 * (zone[0] == '-' ? -1 : 1);
  }
  const int64_t wall =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return wall - offset;
}

JournalRecord MakeJournalRecord(DateTime localNow, uint16_t group, int device,
                                std::string address, std::string name, int code,
                                std::string text) {
  JournalRecord record;
  record.time = JournalTime(localNow);
  record.epochSeconds = ParseJournalTime(record.time).value_or(JournalEpochSeconds(localNow));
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
  JournalRecord record;
  enum : unsigned { kTime = 1, kGroup = 2, kDevice = 4, kAddress = 8, kName = 16, kCode = 32,
                    kText = 64, kAll = 127 };
  unsigned seen = 0;
  ObjectReader reader(line);
  const bool ok = reader.Read([&](const std::string& key, ObjectReader& value) {
    int64_t number = 0;
    if (key == "time") {
      record.time.clear();
      seen |= kTime;
      return value.String(record.time);
    }
    if (key == "address") {
      record.address.clear();
      seen |= kAddress;
      return value.String(record.address);
    }
    if (key == "name") {
      record.name.clear();
      seen |= kName;
      return value.String(record.name);
    }
    if (key == "text") {
      record.text.clear();
      seen |= kText;
      return value.String(record.text);
    }
    if (key == "group") {
      seen |= kGroup;
      const bool good = value.Integer(number, 0, 65535);
      record.group = static_cast<uint16_t>(number);
      return good;
    }
    if (key == "device") {
      seen |= kDevice;
      const bool good = value.Integer(number, 0, 1000000);
      record.device = static_cast<int>(number);
      return good;
    }
    if (key == "code") {
      seen |= kCode;
      const bool good = value.Integer(number, 0, 1000000);
      record.code = static_cast<int>(number);
      return good;
    }
    return value.SkipValue();
  });
  if (!ok || seen != kAll) {
    return std::nullopt;
  }
  const auto epoch = ParseJournalTime(record.time);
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
  for (int passedOver = 0;;) {
    const std::string path = files::Resolve(folder, JournalFileName(yyyymm, part));
    files::LockedFile file(path, files::LockedFile::Mode::ReadWrite, true);
    const std::optional<uint64_t> size = file.ok() ? file.Size() : std::nullopt;
    if (!size && PassOver(path) && ++passedOver <= kMostPassedOver) {
      ++part;  // a FIFO or the like in the part's place: the record goes into the next
      continue;
    }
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
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const std::string& name = it->name;
    files::LockedFile file(folder + name, files::LockedFile::Mode::Read, false);
    const std::optional<uint64_t> size = file.ok() ? file.Size() : std::nullopt;
    if (!size && PassOver(folder + name)) {
      continue;
    }
    if (!size) {
      return {name, 0};
    }
    return {name, WholeLinesEnd(file, *size)};
  }
  return {};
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
    if (!size && PassOver(folder + it->name)) {
      continue;
    }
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
