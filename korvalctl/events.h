// Reading the event files: "LastEvent.Txt" of the data root, which the service
// host trims to its last 3 lines, and the monthly logs of the groups.
#pragma once

#include <string>
#include <vector>

namespace korval::ctl {

// The lines of current that were not in previous yet. The file is appended to
// at its end and cut at its front, so the new lines are those after the
// longest end of previous that current starts with; a file that shares no
// lines with before counts as new as a whole.
std::vector<std::string> NewLines(const std::vector<std::string>& previous,
                                  const std::vector<std::string>& current);

}  // namespace korval::ctl
