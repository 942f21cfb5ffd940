// korvalctl events: the last events, as they arrive with --follow.
#include "korvalctl/events.h"

#include <algorithm>
#include <optional>
#include <ostream>

#include "common/data_root.h"
#include "common/files.h"
#include "korvalctl/context.h"
#include "common/operator_text.h"

namespace korval::ctl {
namespace {

constexpr const char* kEventsHelp =
    R"(usage: korvalctl events [-n N] [--follow] [--month GROUP [YYYYMM]]

Prints the last N lines (10 by default) of "LastEvent.Txt" in the data root,
where every kernel appends "[hh:nn:ss]  name >>  event text".

  -n N                  how many of the last lines to print
  --follow              then prints each new line as it arrives (checked once a
                        second) until Ctrl-C
  --month GROUP [YYYYMM]
                        the group's monthly log "YYYYMM.CSV" instead (this
                        month by default): name, date and time, event text;
                        all its lines unless -n is given
)";

constexpr size_t kDefaultCount = 10;

// nullopt when the file exists but cannot be read now (locked, say).
std::optional<std::vector<std::string>> ReadEventLines(const std::string& path) {
  if (!files::Exists(path))
    return std::vector<std::string>{};
  return files::ReadLines(path);
}

bool IsMonth(const std::string& text) {
  const auto year = ParseNumber(text.substr(0, 4), 9999);
  const auto month = text.size() == 6 ? ParseNumber(text.substr(4), 12) : std::nullopt;
  return year && month && *month >= 1;
}

void Print(const Context& ctx, const std::vector<std::string>& lines, size_t from) {
  for (size_t i = from; i < lines.size(); ++i)
    ctx.out() << Printable(lines[i]) << "\n";
  ctx.out().flush();
}

}  // namespace

std::vector<std::string> NewLines(const std::vector<std::string>& previous,
                                  const std::vector<std::string>& current) {
  for (size_t overlap = std::min(previous.size(), current.size()); overlap > 0; --overlap) {
    if (std::equal(previous.end() - static_cast<std::ptrdiff_t>(overlap), previous.end(),
                   current.begin())) {
      return {current.begin() + static_cast<std::ptrdiff_t>(overlap), current.end()};
    }
  }
  return current;
}

int EventsCommand(const Context& ctx, Args& args) {
  if (args.WantsHelp()) {
    ctx.out() << kEventsHelp;
    return kExitOk;
  }
  std::optional<size_t> count;
  bool follow = false;
  std::optional<uint16_t> monthGroup;
  std::string month;
  while (!args.empty()) {
    const std::string option = args.take();
    if (option == "-n") {
      const auto n = args.empty() ? std::nullopt : ParseNumber(args.take(), 1000000);
      if (!n)
        return Usage(ctx, "-n takes a whole number of lines");
      count = *n;
    } else if (option == "--follow" || option == "-f") {
      follow = true;
    } else if (option == "--month") {
      if (args.empty())
        return Usage(ctx, "--month needs a group");
      monthGroup = ParseGroupWord(ctx, args.take());
      if (!monthGroup)
        return kExitUsage;
      if (!args.empty() && !args.peek().starts_with("-")) {
        month = args.take();
        if (!IsMonth(month))
          return Usage(ctx, Quoted(month) + " is no month YYYYMM");
      }
    } else {
      return Usage(ctx, "unknown option \"" + Printable(option) + "\" of events");
    }
  }

  std::string path;
  if (monthGroup) {
    if (!GroupFolderExists(ctx, *monthGroup))
      return kExitFailed;
    if (month.empty())
      month = FormatYyyyMm(ctx.env.clock->Now());
    path = files::Resolve(ctx.GroupFolder(*monthGroup), month + ".CSV");
  } else {
    path = files::Resolve(ctx.dataRoot, kLastEventFileName);
    if (!count)
      count = kDefaultCount;
  }
  auto lines = ReadEventLines(path);
  if (!lines)
    return Failed(ctx, "cannot read " + path);
  if (lines->empty() && !follow)
    ctx.err() << "korvalctl: no events in " << path << "\n";
  Print(ctx, *lines, count && *count < lines->size() ? lines->size() - *count : 0);

  while (follow && ctx.env.waitOneSecond && ctx.env.waitOneSecond()) {
    auto current = ReadEventLines(path);
    // A file that someone holds locked is simply read again next time.
    if (!current)
      continue;
    Print(ctx, NewLines(*lines, *current), 0);
    lines = std::move(current);
  }
  return kExitOk;
}

}  // namespace korval::ctl
