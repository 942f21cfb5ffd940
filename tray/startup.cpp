/*
 * Finds the data root at start-up and writes one-code command records below it. WaitForUserPath
 * belongs before FindDataRoot, which creates a missing path file; the notices and the monthly
 * stamp need the root that it returns.
 */
#include "tray/startup.h"

#include <stdexcept>

#include "common/formats/command_record.h"
#include "common/platform/files.h"
#include "common/formats/userpath.h"

namespace korval::tray {

bool WaitForUserPath(const std::string& programFolder, const Sleep& sleep) {
  // A pause follows the last test too, so a file that stays missing costs 11 pauses of 1000 ms, 11
  // seconds in all.
  for (int test = 0; test < kUserPathTests; ++test) {
    if (files::Exists(files::Resolve(programFolder, kUserPathFileName))) {
      return true;
    }
    sleep(kUserPathPause);
  }
  return false;
}

DataRoot FindDataRoot(const std::string& programFolder, const std::string& sharedDataFolder,
                      char localeSeparator) {
  ResolvedDataRoot root = ResolveDataRoot(
      DataRootUser::TrayManager, {.programFolder = programFolder,
                                  .sharedDataFolder = sharedDataFolder,
                                  .localeSeparator = localeSeparator});
  if (!root.error.empty()) {
    throw std::runtime_error(root.error);
  }
  return {std::move(root.dataRoot), std::move(root.listSeparator)};
}

namespace {

CommandRecord Code(uint8_t code) {
  CommandRecord record{};
  record[0] = code;
  return record;
}

}  // namespace

void PostStartNotice(const std::string& dataRoot) {
  const std::string path = files::Resolve(dataRoot, kManagerCommandFileName);
  if (files::Exists(path)) {
    WriteCommandRecord(path, Code(kManagerStarted));
  } else {
    files::Touch(path);
  }
}

void PostExitNotice(const std::string& dataRoot) {
  WriteCommandRecord(files::Resolve(dataRoot, kManagerCommandFileName), Code(kManagerExiting),
                     files::Create::IfMissing);
}

bool PostRestartKernels(const std::string& dataRoot) {
  return WriteCommandRecord(files::Resolve(dataRoot, kCommandFileName), Code(kRestartKernels),
                            files::Create::No);
}

// A now in March 2025 looks for 202503.CSV. The size stays -1, which no regular file has, so the
// stamp never equals one from StampOf and PopupCheck's first look always goes on to read an
// existing event file.
FileStamp MonthlyFileStamp(const std::string& dataRoot, DateTime now) {
  const auto stamp = StampOf(files::Resolve(dataRoot, FormatYyyyMm(now) + ".CSV"));
  if (!stamp) {
    return FileStamp{};
  }
  // Only its time stands for the last look; the size is not the event file's.
  return FileStamp{stamp->modifiedNs, -1};
}

}  // namespace korval::tray
