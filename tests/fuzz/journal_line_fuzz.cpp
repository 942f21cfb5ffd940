// A line of the event journal as a reader finds it: any member of the data
// root's group can write the files. Input: the line (without its LF).
//
// Beyond crashes: a line that reads as a record is written back by the writer
// as a valid line that reads as the same record; and the input taken as a
// device name (bytes from a list file) always makes one valid line, LF-ended,
// without another LF, whose name reads back as valid UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/formats/event_journal.h"
#include "tests/fuzz/fuzz_support.h"

namespace korval {
namespace {

bool SameRecord(const JournalRecord& a, const JournalRecord& b) {
  return a.time == b.time && a.epochSeconds == b.epochSeconds && a.group == b.group &&
         a.device == b.device && a.address == b.address && a.name == b.name && a.code == b.code &&
         a.text == b.text;
}

std::optional<JournalRecord> Reread(const std::string& line) {
  KORVAL_FUZZ_REQUIRE(!line.empty() && line.back() == '\n');
  KORVAL_FUZZ_REQUIRE(line.find('\n') == line.size() - 1);
  return ParseJournalLine(std::string_view(line).substr(0, line.size() - 1));
}

}  // namespace
}  // namespace korval

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korval;
  const std::string input(reinterpret_cast<const char*>(data), size);

  if (const auto record = ParseJournalLine(input)) {
    // Fields longer than the writer's limit are cut; the rest must survive.
    if (record->name.size() <= kJournalFieldLimit && record->text.size() <= kJournalFieldLimit &&
        record->address.size() <= 64 && record->time.size() <= 64) {
      const auto again = Reread(JournalLine(*record));
      KORVAL_FUZZ_REQUIRE(again.has_value());
      KORVAL_FUZZ_REQUIRE(SameRecord(*record, *again));
    }
  }

  JournalRecord named;
  named.time = "2026-12-19T09:30:00+01:00";
  named.group = 7001;
  named.device = 1;
  named.address = input.substr(0, 20);
  named.name = input;
  named.code = 5;
  named.text = input.substr(size / 2);
  const std::string line = JournalLine(named);
  KORVAL_FUZZ_REQUIRE(line.size() <= kJournalLineLimit);
  const auto back = Reread(line);
  KORVAL_FUZZ_REQUIRE(back.has_value());
  KORVAL_FUZZ_REQUIRE(back->name.size() <= kJournalFieldLimit && back->text.size() <= kJournalFieldLimit);
  // Written once more, a sanitised record is a fixed point.
  const auto third = Reread(JournalLine(*back));
  KORVAL_FUZZ_REQUIRE(third.has_value() && SameRecord(*back, *third));
  return 0;
}
