// Reports of programs without a desktop: syslog (journald) and stderr.
#include "common/platform/report.h"

#include <errno.h>
#include <syslog.h>

#include <cstdio>
#include <string>

namespace korval::platform {
namespace {

// openlog keeps the pointer, so the ident must outlive every report.
std::string& Ident() {
  static std::string ident = program_invocation_short_name;
  return ident;
}

void Report(int priority, std::string_view message) {
  const int length = static_cast<int>(message.size());
  syslog(priority, "%.*s", length, message.data());
  std::fprintf(stderr, "%s: %.*s\n", Ident().c_str(), length, message.data());
}

}  // namespace

void OpenReport(const char* ident) {
  Ident() = ident;
  openlog(Ident().c_str(), LOG_PID, LOG_DAEMON);
}

void ReportError(std::string_view message) {
  Report(LOG_ERR, message);
}

void ReportWarning(std::string_view message) {
  Report(LOG_WARNING, message);
}

void ReportInfo(std::string_view message) {
  Report(LOG_INFO, message);
}

}  // namespace korval::platform
