// korvalctl events: the last events, as they arrive with --follow.
#include "korvalctl/events.h"

#include <algorithm>
#include <optional>
#include <ostream>

#include "common/formats/data_root.h"
#include "common/formats/event_journal.h"
#include "common/platform/files.h"
#include "common/model/operator_text.h"
#include "korvalctl/context.h"
#include "korvalctl/groups.h"

namespace korval::ctl {
namespace {

// Prints stored events and, when following, polls for later ones from one of two kinds of source.
// EventsCommand parses the options, then chooses: JournalEvents reads journal records, which
// EventText formats by layout, while a monthly log or the last-event file is read as text lines
// that Print passes on in their own form. Following the journal resumes from the position where
// the previous read ended. Following a text file has no such position, so two whole readings are
// compared through NewLines. Either loop ends once waitOneSecond returns false.
constexpr const char* kEventsHelp =
    R"(usage: korvalctl events [-n N] [--follow] [--wide | --json] [--group GROUP]
       korvalctl events --month GROUP [YYYYMM] [-n N]

Prints the last N events (10 by default) of the event journal ("Journal" in
the data root, where every kernel records each event with its date, group,
device, address and code) as "YYYY-MM-DD hh:nn:ss  group  address  name >>
event text". A data root without a journal yet is read from "LastEvent.Txt"
itself, in its own form "[hh:nn:ss]  name >>  event text".

  -n N                  how many of the last events to print
  --follow              then prints each new event as it arrives (checked once
                        a second), every one of a burst, until Ctrl-C
  --wide                date and time with UTC offset, group, device number,
                        address and event code before the name and text
  --json                each event as one JSON object per line, as the
                        journal holds it
  --group GROUP         only the events of that group; a group removed from
                        "GroupList.txt" keeps its events, and one that is
                        neither listed nor in the journal fails (exit 1)
  --month GROUP [YYYYMM]
                        the group's monthly log "YYYYMM.CSV" instead (this
                        month by default): name, date and time, event text;
                        all its lines unless -n is given
)";

constexpr size_t kDefaultCount = 10;

// nullopt when the file exists but cannot be read now (locked, say).
std::optional<std::vector<std::string>> ReadEventLines(const std::string& path) {
  // A missing file is an empty list and not an error, so a log with no events yet can be told
  // apart from one that cannot be read.
  if (!files::Exists(path))
    return std::vector<std::string>{};
  return files::ReadLines(path);
}

// Takes exactly six characters: "202405" passes, "202400" fails the lower bound of the month and
// "20245" fails the size check. That check also guards substr(4), which would throw on a text of
// fewer than four characters.
bool IsMonth(const std::string& text) {
  const auto year = ParseNumber(text.substr(0, 4), 9999);
  const auto month = text.size() == 6 ? ParseNumber(text.substr(4), 12) : std::nullopt;
  return year && month && *month >= 1;
}

// Prints from index from to the end; a from at or past the end prints nothing. The flush makes
// followed lines appear at once when the output is a pipe.
void Print(const Context& ctx, const std::vector<std::string>& lines, size_t from) {
  for (size_t i = from; i < lines.size(); ++i)
    ctx.out() << Printable(lines[i]) << "\n";
  ctx.out().flush();
}

enum class Layout { Short, Wide, Json };

// Gives one line without its line end, which PrintRecords adds. The two text layouts pass through
// Printable as a whole; the JSON line goes out as JournalLine builds it.
std::string EventText(const JournalRecord& record, Layout layout) {
  switch (layout) {
    case Layout::Json: {
      std::string line = JournalLine(record);
      line.pop_back();  // the LF
      return line;
    }
    case Layout::Wide: {
      // Appended piece by piece: g++ 12's Release build warns falsely about
      // a chain of "+" that starts with a literal.
      std::string text = record.time;
      for (const std::string& field : {std::to_string(record.group), std::to_string(record.device),
                                       record.address, std::to_string(record.code)}) {
        text += "  ";
        text += field;
      }
      text += "  ";
      text += record.name;
      text += " >>  ";
      text += record.text;
      return Printable(text);
    }
    case Layout::Short:
      break;
  }
  // The local date and time without the offset, then group and address.
  std::string text = record.time.substr(0, 10);
  text += " ";
  text += record.time.substr(11, 8);
  text += "  ";
  text += std::to_string(record.group);
  text += "  ";
  text += record.address;
  text += "  ";
  text += record.name;
  text += " >>  ";
  text += record.text;
  return Printable(text);
}

// The group filter here serves the follow loop, whose reads return records of every group. The
// first printing passes nullopt, because ReadJournalNewest has filtered already.
void PrintRecords(const Context& ctx, const std::vector<JournalRecord>& records, Layout layout,
                  std::optional<uint16_t> group) {
  for (const JournalRecord& record : records) {
    if (!group || record.group == *group)
      ctx.out() << EventText(record, layout) << "\n";
  }
  ctx.out().flush();
}

// Goes to the error stream, so that JSON or text piped from the output stays free of it. The place
// is named just for reads that supply it, which are those of the follow loop.
void TellDamaged(const Context& ctx, size_t damaged, const std::optional<JournalPosition>& first) {
  if (damaged == 0)
    return;
  ctx.err() << "korvalctl: " << damaged << " damaged journal line" << (damaged == 1 ? "" : "s")
            << " skipped";
  if (first)
    ctx.err() << " (the first in " << Printable(first->file) << " at byte " << first->offset
              << ")";
  ctx.err() << "\n";
}

// The journal's last events and, with follow, every later one. Reading on
// from the end that the first reading saw leaves no gap and repeats nothing.
int JournalEvents(const Context& ctx, size_t count, bool follow, Layout layout,
                  std::optional<uint16_t> group) {
  JournalFilter filter;
  filter.group = group;
  JournalNewest newest = ReadJournalNewest(ctx.dataRoot, filter, count);
  // The newest records come newest first; reversing them prints the oldest at the top, in the same
  // order in which followed events are then added below.
  std::reverse(newest.records.begin(), newest.records.end());
  TellDamaged(ctx, newest.damaged, std::nullopt);
  // A group of neither the list nor the journal is most likely a typing error.
  if (group && newest.records.empty()) {
    // Passing nullopt asks for the whole list rather than one group. A listed group without events
    // is no error and goes on to the plain "no events" note; an unreadable list ends the command,
    // since the group can then not be checked.
    const auto listed = GroupsToWorkOn(ctx, std::nullopt);
    if (!listed)
      return kExitFailed;
    if (std::find(listed->begin(), listed->end(), *group) == listed->end())
      return Failed(ctx, "group " + std::to_string(*group) + " is not listed and has no events");
  }
  if (newest.records.empty() && !follow)
    ctx.err() << "korvalctl: no events in " << Printable(ctx.dataRoot + kJournalFolderName)
              << "\n";
  PrintRecords(ctx, newest.records, layout, std::nullopt);

  // The end seen by the first reading is the start of the next, so an event written while the
  // first records were being printed is picked up by the loop.
  JournalPosition at = newest.end;
  while (follow && ctx.env.waitOneSecond && ctx.env.waitOneSecond()) {
    // Drains a burst before waiting again. With 25000 new records the reads return 10000, 10000
    // and 5000, and the short one ends the loop. After exactly 10000 one more read follows, which
    // may be empty.
    for (;;) {
      const JournalRead read = ReadJournal(ctx.dataRoot, at, 10000);
      TellDamaged(ctx, read.damaged, read.firstDamaged);
      PrintRecords(ctx, read.records, layout, group);
      // Counts the records before the group filter is applied. Counting printed ones instead would
      // end the draining early whenever other groups had events in the batch.
      const bool more = read.records.size() == 10000;
      at = read.next;
      if (!more)
        break;
    }
  }
  return kExitOk;
}

}  // namespace

std::vector<std::string> NewLines(const std::vector<std::string>& previous,
                                  const std::vector<std::string>& current) {
  // Tries the longest overlap first. With previous a, b, c and current b, c, d, three lines do not
  // match, but the last two of previous equal the first two of current, so d alone is returned.
  // Starting from the shortest overlap could take a chance match of one repeated line and return
  // lines already printed.
  for (size_t overlap = std::min(previous.size(), current.size()); overlap > 0; --overlap) {
    if (std::equal(previous.end() - static_cast<std::ptrdiff_t>(overlap), previous.end(),
                   current.begin())) {
      return {current.begin() + static_cast<std::ptrdiff_t>(overlap), current.end()};
    }
  }
  // Reached when no overlap fits, also when either list is empty: an empty previous makes all of
  // current new, and an empty current returns nothing.
  return current;
}

int EventsCommand(const Context& ctx, Args& args) {
  if (args.WantsHelp()) {
    ctx.out() << kEventsHelp;
    return kExitOk;
  }
  // Stays unset without -n because the default depends on the source: 10 for the journal and the
  // last-event file, the whole file for a monthly log.
  std::optional<size_t> count;
  bool follow = false;
  std::optional<uint16_t> monthGroup;
  std::optional<uint16_t> onlyGroup;
  std::string month;
  Layout layout = Layout::Short;
  while (!args.empty()) {
    const std::string option = args.take();
    if (option == "-n") {
      // A missing word and a bad number both end up as nullopt and share one message; take() runs
      // just when a word is left.
      const auto n = args.empty() ? std::nullopt : ParseNumber(args.take(), 1000000);
      if (!n)
        return Usage(ctx, "-n takes a whole number of lines");
      count = *n;
    } else if (option == "--follow" || option == "-f") {
      follow = true;
    } else if (option == "--wide") {
      layout = Layout::Wide;
    } else if (option == "--json") {
      layout = Layout::Json;
    } else if (option == "--group") {
      if (args.empty())
        return Usage(ctx, "--group needs a group");
      onlyGroup = ParseGroupWord(ctx, args.take());
      if (!onlyGroup)
        return kExitUsage;
    } else if (option == "--month") {
      if (args.empty())
        return Usage(ctx, "--month needs a group");
      monthGroup = ParseGroupWord(ctx, args.take());
      if (!monthGroup)
        return kExitUsage;
      // The month is optional, so the next word is taken as one unless it starts with "-". In
      // "--month 7000 -n 5" the "-n" is left for the next round of the loop.
      if (!args.empty() && !args.peek().starts_with("-")) {
        month = args.take();
        if (!IsMonth(month))
          return Usage(ctx, Quoted(month) + " is no month YYYYMM");
      }
    } else {
      return Usage(ctx, "unknown option \"" + Printable(option) + "\" of events");
    }
  }

  // Checked after the loop so that the order of the options does not matter.
  if (monthGroup && (layout != Layout::Short || onlyGroup))
    return Usage(ctx, "--month prints the log's own lines: no --wide, --json or --group with it");
  const std::string lastEvent = files::Resolve(ctx.dataRoot, kLastEventFileName);
  if (!monthGroup) {
    // A data root whose kernels have not written a journal yet still has
    // "LastEvent.Txt"; once there is a journal (or nothing at all) it is read.
    const bool journal = !JournalFiles(ctx.dataRoot).empty() || !files::Exists(lastEvent);
    if (journal)
      return JournalEvents(ctx, count.value_or(kDefaultCount), follow, layout, onlyGroup);
    // The last-event lines carry no group, device or code, so these options could not be honoured
    // and fail instead of being ignored.
    if (layout != Layout::Short || onlyGroup)
      return Failed(ctx, "there is no event journal in " + Printable(ctx.dataRoot) +
                             " yet: --wide, --json and --group need one");
  }

  std::string path;
  if (monthGroup) {
    if (!GroupFolderExists(ctx, *monthGroup))
      return kExitFailed;
    if (month.empty())
      month = FormatYyyyMm(ctx.env.clock->Now());
    path = files::Resolve(ctx.GroupFolder(*monthGroup), month + ".CSV");
  } else {
    path = lastEvent;
    if (!count)
      count = kDefaultCount;
  }
  auto lines = ReadEventLines(path);
  if (!lines)
    return Failed(ctx, "cannot read " + path);
  if (lines->empty() && !follow)
    ctx.err() << "korvalctl: no events in " << path << "\n";
  // With 12 lines and a count of 10 printing starts at index 2. Without a count, or with one not
  // below the number of lines, it starts at 0; the comparison also keeps the unsigned subtraction
  // from wrapping.
  Print(ctx, *lines, count && *count < lines->size() ? lines->size() - *count : 0);

  while (follow && ctx.env.waitOneSecond && ctx.env.waitOneSecond()) {
    auto current = ReadEventLines(path);
    // A file that someone holds locked is simply read again next time.
    if (!current)
      continue;
    Print(ctx, NewLines(*lines, *current), 0);
    // Replaced after a successful read alone, so after a failed one the next comparison still
    // starts from the lines last printed and finds what was added meanwhile.
    lines = std::move(current);
  }
  return kExitOk;
}

}  // namespace korval::ctl
