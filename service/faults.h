// Faults of the service that can repeat every tick (a missing program file,
// an unreadable list) go to syslog once, and again only after they cleared or
// their message changed.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace korval::service {

class FaultReports {
 public:
  using Reporter = std::function<void(std::string_view)>;
  explicit FaultReports(Reporter report) : report_(std::move(report)) {}

  // subject names the fault (for example the program file that is missing).
  void Report(const std::string& subject, std::string message);
  void Clear(const std::string& subject);
  // Every subject that begins with prefix.
  void ClearAll(std::string_view prefix);

 private:
  Reporter report_;
  std::map<std::string, std::string, std::less<>> last_;
};

}  // namespace korval::service
