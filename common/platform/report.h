// Error reports of headless programs: syslog with the program's name as ident,
// and stderr.
#pragma once

#include <string_view>

namespace korval::platform {

// Sets the ident used by ReportError (once, at program start).
void OpenReport(const char* ident);
void ReportError(std::string_view message);
void ReportWarning(std::string_view message);
void ReportInfo(std::string_view message);

}  // namespace korval::platform
