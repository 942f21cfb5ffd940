// The start-up steps of the tray manager that touch files: the wait for
// "UserPath.dat", the data root and "UserPath.dat" made when it stays missing,
// the start notice in "Cmd.Dat", and the time of the data root's monthly file.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/base/clock.h"
#include "common/formats/data_root.h"
#include "tray/file_stamp.h"

namespace korval::tray {

inline constexpr int kUserPathTests = 11;
inline constexpr std::chrono::milliseconds kUserPathPause{1000};

using Sleep = std::function<void(std::chrono::milliseconds)>;

// Tests for "UserPath.dat" in the program folder, pausing between tests, at
// most kUserPathTests tests and as many pauses. True when it exists.
bool WaitForUserPath(const std::string& programFolder, const Sleep& sleep);

struct DataRoot {
  std::string dataRoot;       // ends as written in "UserPath.dat"
  std::string listSeparator;  // used only when this program creates "UserPath.dat"
};

// The data root of "UserPath.dat"; when the file is missing, the shared data
// folder (created, one level) and a new "UserPath.dat" naming it with the
// locale's separator (the tray manager's row of the data root policies).
// Throws when the file names no data root or the folder cannot be made.
DataRoot FindDataRoot(const std::string& programFolder, const std::string& sharedDataFolder,
                      char localeSeparator);

// Code 0 into an existing "Cmd.Dat"; a missing one is created empty.
void PostStartNotice(const std::string& dataRoot);
// Code 5 into "Cmd.Dat", which is created when missing.
void PostExitNotice(const std::string& dataRoot);
// Code 2 into the service command file, only when it exists.
bool PostRestartKernels(const std::string& dataRoot);

// The stamp of the data root's "yyyymm.CSV" for the month of now; the
// kernels keep their monthly logs in the group folders, so normally none.
FileStamp MonthlyFileStamp(const std::string& dataRoot, DateTime now);

}  // namespace korval::tray
