// The switches of KORVALsvc: "INSTALL", "UNINSTALL" and "SILENT", each after
// "/" or "-", in any mix of upper and lower case. Other words are ignored.
#pragma once

#include <string>
#include <vector>

namespace korval::service {

struct CommandLine {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
};

CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

}  // namespace korval::service
