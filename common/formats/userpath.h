// "UserPath.dat" in a program folder: line 1 the data root, line 2 the list
// separator that every CSV file of the suite uses.
#pragma once

#include "common/formats/data_root.h"

#include <optional>
#include <string>

namespace korval {

struct UserPath {
  std::string dataRoot;       // line 1 exactly as written (empty when the file has no line)
  std::string listSeparator;  // line 2; "," when the file has one line or line 2 is empty
};

// Reads "UserPath.dat" from the folder; nullopt when the file does not exist.
std::optional<UserPath> ReadUserPath(const std::string& programFolder);

// Creates "UserPath.dat" with the bytes: data root, CR LF, the separator byte
// (a zero byte when separator is '\0'), no line end. An existing file is never
// rewritten; returns false then, or when the file cannot be created.
bool CreateUserPath(const std::string& programFolder, const std::string& dataRoot, char separator);

}  // namespace korval
