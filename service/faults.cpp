/*
 * Remembers the last message per subject and passes on only one that differs, until the subject is
 * cleared.
 */
#include "service/faults.h"

namespace korval::service {

void FaultReports::Report(const std::string& subject, std::string message) {
  auto [it, added] = last_.try_emplace(subject);
  if (!added && it->second == message)
    return;
  if (report_)
    report_(message);
  it->second = std::move(message);
}

void FaultReports::Clear(const std::string& subject) {
  last_.erase(subject);
}

void FaultReports::ClearAll(std::string_view prefix) {
  // The map is sorted, so subjects with the same prefix are neighbours.
  for (auto it = last_.lower_bound(prefix); it != last_.end() && it->first.starts_with(prefix);)
    it = last_.erase(it);
}

}  // namespace korval::service
