// "UserPath.dat" in a program folder: line 1 the data root, line 2 the list
// separator that every CSV file of the suite uses. Every program finds its
// data root here, through ResolveDataRoot and its row of the policy table.
#pragma once

#include "common/formats/data_root.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korval {

struct UserPath {
  std::string dataRoot;       // line 1 exactly as written (empty when the file has no line)
  std::string listSeparator;  // line 2; "," when the file has one line or line 2 is empty
};

// Reads "UserPath.dat" from the folder; nullopt when the file does not exist
// or cannot be read.
std::optional<UserPath> ReadUserPath(const std::string& programFolder);

// Creates "UserPath.dat" with the bytes: data root, CR LF, the separator byte
// (a zero byte when separator is '\0'), no line end. An existing file is never
// rewritten; returns false then, or when the file cannot be created.
bool CreateUserPath(const std::string& programFolder, const std::string& dataRoot, char separator);

// What a program takes for its data root when "UserPath.dat" is missing (or
// cannot be read).
enum class WithoutUserPath : uint8_t {
  ProgramFolder,  // the program folder
  SharedFolder,   // the suite's shared data folder
  CurrentFolder,  // none: the files are looked for in the current folder
  MakeShared,     // the shared data folder, made (one level) when missing, and a
                  // new "UserPath.dat" naming it with the locale's separator
};

// What a program takes when "UserPath.dat" is there but line 1 is empty.
enum class WithoutFirstLine : uint8_t {
  ProgramFolder,
  SharedFolder,
  Refuse,  // no data root: an error that names the file
};

struct DataRootPolicy {
  bool readsUserPath = true;  // false: never read; the shared data folder, always
  WithoutUserPath missing = WithoutUserPath::ProgramFolder;
  WithoutFirstLine empty = WithoutFirstLine::ProgramFolder;
  bool localeSeparator = false;  // without the file: the locale's separator, else ","
  bool closingSlash = false;     // a root that lacks its closing "/" gets one
};

// The programs that find a data root, and the one table of how each does it.
enum class DataRootUser : uint8_t { Kernel, Service, TrayManager, Mailer, Display, Bridge, Korvalctl };

struct DataRootPolicyRow {
  DataRootUser user;
  const char* program;
  DataRootPolicy policy;
};

inline constexpr DataRootPolicyRow kDataRootPolicies[] = {
    // The kernel works in its program folder when nobody named a data root.
    {DataRootUser::Kernel, "KORVALcore",
     {.missing = WithoutUserPath::ProgramFolder, .empty = WithoutFirstLine::ProgramFolder}},
    // The service creates "UserPath.dat" when it is missing and never reads it.
    {DataRootUser::Service, "KORVALsvc", {.readsUserPath = false, .localeSeparator = true}},
    // The tray manager, once it has waited for the file, makes it itself.
    {DataRootUser::TrayManager, "KORVALdesk",
     {.missing = WithoutUserPath::MakeShared, .empty = WithoutFirstLine::Refuse,
      .localeSeparator = true}},
    {DataRootUser::Mailer, "Herald",
     {.missing = WithoutUserPath::CurrentFolder, .empty = WithoutFirstLine::Refuse}},
    // An empty file names no root: the shared data folder, as when it is
    // missing, with the file's separator.
    {DataRootUser::Display, "Display",
     {.missing = WithoutUserPath::SharedFolder, .empty = WithoutFirstLine::SharedFolder,
      .localeSeparator = true, .closingSlash = true}},
    {DataRootUser::Bridge, "KORVALbridge",
     {.missing = WithoutUserPath::SharedFolder, .empty = WithoutFirstLine::SharedFolder,
      .closingSlash = true}},
    // A root given with --root or KORVAL_ROOT comes before the file's.
    {DataRootUser::Korvalctl, "korvalctl",
     {.missing = WithoutUserPath::ProgramFolder, .empty = WithoutFirstLine::ProgramFolder,
      .closingSlash = true}},
};

constexpr const DataRootPolicy& DataRootPolicyOf(DataRootUser user) {
  for (const DataRootPolicyRow& row : kDataRootPolicies) {
    if (row.user == user)
      return row.policy;
  }
  return kDataRootPolicies[0].policy;
}

// Where a program looks: its own folder and what the platform gives.
struct DataRootPlaces {
  std::string programFolder{};     // ends with "/"; holds "UserPath.dat"
  std::string sharedDataFolder{};  // ends with "/"
  char localeSeparator = ',';
  // A root given from outside (korvalctl's --root or KORVAL_ROOT): it wins
  // over the file's, which still gives the separator.
  std::optional<std::string> givenRoot{};
};

struct ResolvedDataRoot {
  std::string dataRoot;       // empty: none (see error), or the current folder
  std::string listSeparator;  // never empty
  std::string error;          // why there is no data root; empty when there is one
};

// The data root and list separator by the policy. The root found is made a
// data root of the file layer (files::AddDataRoot), so that nothing below it
// follows a link. Only the tray manager's MakeShared writes anything.
ResolvedDataRoot ResolveDataRoot(const DataRootPolicy& policy, const DataRootPlaces& places);
inline ResolvedDataRoot ResolveDataRoot(DataRootUser user, const DataRootPlaces& places) {
  return ResolveDataRoot(DataRootPolicyOf(user), places);
}

}  // namespace korval
