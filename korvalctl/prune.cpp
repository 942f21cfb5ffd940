// korvalctl prune: the retention that the suite itself never does. The kernel
// appends to a daily data log per device ("<address>/<month>/yyyymmdd.CSV" in
// the group folder) and a monthly event log ("yyyymm.CSV" in the group
// folder) for ever; this removes those older than a number of days, and the
// month folders that are left empty. Only names of exactly those forms are
// touched, and symbolic links are never followed nor removed.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "common/base/clock.h"
#include "common/formats/event_journal.h"
#include "common/platform/files.h"
#include "common/model/operator_text.h"
#include "korvalctl/context.h"
#include "korvalctl/groups.h"

namespace korval::ctl {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPruneHelp = R"(usage: korvalctl prune --older-than DAYS [--dry-run] [GROUP]

Removes old logs of each group of "GroupList.txt", or of GROUP alone:
  - daily data logs "yyyymmdd.CSV" in the month folders 1 to 12 of each
    device folder, dated more than DAYS days before today;
  - month folders that this leaves empty (except the current month's);
  - monthly event logs "yyyymm.CSV" in the group folder whose whole month
    lies more than DAYS days before today;
  - without GROUP, the event journal's month files "Journal/yyyymm.jsonl"
    (and their parts "yyyymm-N.jsonl") by the same rule.
Each removed file and folder is named; other files are left alone. The suite
never removes these logs by itself. DAYS is 1 to 36500.

  --dry-run   names what would be removed and removes nothing
)";

struct Prune {
  int32_t cutoff = 0;  // day number: files dated before it go
  int32_t currentMonth = 0;
  bool dryRun = false;
  size_t dayFiles = 0;
  size_t monthFolders = 0;
  size_t eventLogs = 0;
  size_t journalFiles = 0;
  bool failed = false;
};

bool IsDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The stem of name when it is digits followed by ".CSV" in any case.
std::optional<std::string> CsvStem(const std::string& name, size_t digits) {
  if (name.size() != digits + 4)
    return std::nullopt;
  const std::string stem = name.substr(0, digits);
  std::string extension = name.substr(digits);
  for (char& c : extension)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!IsDigits(stem) || extension != ".CSV")
    return std::nullopt;
  return stem;
}

// The day number of a real date, or nullopt.
std::optional<int32_t> DateOf(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1900 || month < 1 || month > 12 || day < 1)
    return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + ((month == 2 && leap) ? 1 : 0))
    return std::nullopt;
  return DayNumber(year, month, day);
}

// Whether the whole month yyyymm lies before the cut.
bool MonthBefore(int year, int month, int32_t cutoff) {
  // The last day of the month: the first of the next, minus one.
  const auto first = DateOf(month == 12 ? year + 1 : year, month == 12 ? 1 : month + 1, 1);
  return DateOf(year, month, 1) && first && *first - 1 < cutoff;
}

// A regular file or a directory, never what a symbolic link points at, and
// reached through no link below the data root (a linked group folder is a link).
bool IsKind(const fs::path& path, mode_t kind) {
  const auto st = files::StatEntry(path.string());
  return st && (st->st_mode & S_IFMT) == kind;
}

std::vector<fs::path> Entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  if (const auto listed = files::ListFolder(folder.string())) {
    for (const files::Entry& entry : *listed)
      entries.push_back(folder / entry.name);
  }
  return entries;
}

void Remove(const Context& ctx, Prune& prune, const fs::path& path, size_t& count) {
  if (!prune.dryRun) {
    const bool folder = IsKind(path, S_IFDIR);
    if (!(folder ? files::RemoveFolder(path.string()) : files::Remove(path.string()))) {
      ctx.err() << "korvalctl: cannot remove " << Printable(path.string()) << ": "
                << std::strerror(errno) << "\n";
      prune.failed = true;
      return;
    }
  }
  ctx.out() << (prune.dryRun ? "would remove " : "removed ") << Printable(path.string()) << "\n";
  ++count;
}

void PruneMonthFolder(const Context& ctx, Prune& prune, const fs::path& folder, int month) {
  size_t left = 0;
  for (const fs::path& entry : Entries(folder)) {
    const auto stem = CsvStem(entry.filename().string(), 8);
    const auto date = stem ? DateOf(std::stoi(stem->substr(0, 4)), std::stoi(stem->substr(4, 2)),
                                    std::stoi(stem->substr(6, 2)))
                           : std::nullopt;
    if (date && *date < prune.cutoff && IsKind(entry, S_IFREG)) {
      Remove(ctx, prune, entry, prune.dayFiles);
    } else {
      ++left;
    }
  }
  // The kernel makes the folder again when it logs into it; the current
  // month's stays, so that no sample of today is lost to the making.
  if (left == 0 && month != prune.currentMonth)
    Remove(ctx, prune, folder, prune.monthFolders);
}

void PruneGroup(const Context& ctx, Prune& prune, const fs::path& group) {
  for (const fs::path& entry : Entries(group)) {
    const std::string name = entry.filename().string();
    if (IsDottedIPv4(name) && IsKind(entry, S_IFDIR)) {
      for (const fs::path& month : Entries(entry)) {
        const std::string m = month.filename().string();
        const auto number = ParseNumber(m, 12);
        if (number && *number >= 1 && std::to_string(*number) == m && IsKind(month, S_IFDIR))
          PruneMonthFolder(ctx, prune, month, static_cast<int>(*number));
      }
      continue;
    }
    const auto stem = CsvStem(name, 6);
    if (!stem || !IsKind(entry, S_IFREG))
      continue;
    if (MonthBefore(std::stoi(stem->substr(0, 4)), std::stoi(stem->substr(4, 2)), prune.cutoff))
      Remove(ctx, prune, entry, prune.eventLogs);
  }
}

// The journal holds the events of every group, so it is pruned only when all
// groups are.
void PruneJournal(const Context& ctx, Prune& prune) {
  const fs::path folder = files::Resolve(ctx.dataRoot, kJournalFolderName);
  if (!IsKind(folder, S_IFDIR))
    return;
  for (const fs::path& entry : Entries(folder)) {
    const auto id = ParseJournalFileName(entry.filename().string());
    if (id && IsKind(entry, S_IFREG) && MonthBefore(id->yyyymm / 100, id->yyyymm % 100, prune.cutoff))
      Remove(ctx, prune, entry, prune.journalFiles);
  }
}

}  // namespace

int PruneCommand(const Context& ctx, Args& args) {
  if (args.WantsHelp()) {
    ctx.out() << kPruneHelp;
    return kExitOk;
  }
  std::optional<uint32_t> days;
  std::optional<uint16_t> onlyGroup;
  Prune prune;
  while (!args.empty()) {
    const std::string word = args.take();
    if (word == "--older-than") {
      if (args.empty())
        return Usage(ctx, "--older-than needs a number of days");
      const std::string value = args.take();
      days = ParseNumber(value, 36500);
      if (!days || *days == 0)
        return Usage(ctx, Quoted(value) + " is no number of days (1 to 36500)");
    } else if (word == "--dry-run") {
      prune.dryRun = true;
    } else if (word.starts_with("-") || onlyGroup) {
      return Usage(ctx, "unknown argument " + Quoted(word) + " of prune");
    } else {
      onlyGroup = ParseGroupWord(ctx, word);
      if (!onlyGroup)
        return kExitUsage;
    }
  }
  if (!days) {
    ctx.err() << kPruneHelp;
    return kExitUsage;
  }
  if (onlyGroup && !GroupFolderExists(ctx, *onlyGroup))
    return kExitFailed;
  const auto groups = GroupsToWorkOn(ctx, onlyGroup);
  if (!groups)
    return kExitFailed;
  const std::vector<uint16_t>& ports = *groups;

  const SystemClock systemClock;
  const Clock& clock = ctx.env.clock != nullptr ? *ctx.env.clock : systemClock;
  const auto today = static_cast<int32_t>(std::floor(clock.Now()));
  prune.cutoff = today - static_cast<int32_t>(*days);
  prune.currentMonth = ToLocalTime(clock.Now()).month;
  for (uint16_t port : ports) {
    const std::string group = ctx.GroupFolder(port);
    if (files::KindOf(group) == files::Kind::Link)
      ctx.err() << "korvalctl: group " << port << ": " << Printable(group)
                << " is a symbolic link; it is not followed\n";
    if (IsKind(ctx.GroupFolder(port), S_IFDIR))
      PruneGroup(ctx, prune, ctx.GroupFolder(port));
  }
  ctx.out() << (prune.dryRun ? "would remove " : "removed ") << prune.dayFiles
            << " daily data logs, " << prune.monthFolders << " month folders, " << prune.eventLogs
            << " monthly event logs older than " << IsoDate(prune.cutoff) << "\n";
  if (!onlyGroup) {
    PruneJournal(ctx, prune);
    ctx.out() << (prune.dryRun ? "would remove " : "removed ") << prune.journalFiles
              << " event journal files older than " << IsoDate(prune.cutoff) << "\n";
  }
  return prune.failed ? kExitFailed : kExitOk;
}

}  // namespace korval::ctl
