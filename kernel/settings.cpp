/*
 * Gives the kernel its start-up values and filters repeated fault messages. The readers report no
 * error to the caller: an unreadable port gives 0 and a missing community gives the default.
 * FaultReports stands apart from them; its methods share one map that holds the last message for
 * each pair of fault and subject.
 */
#include "kernel/settings.h"

#include <charconv>
#include <limits>
#include <optional>

#include "common/platform/files.h"
#include "common/formats/ini_file.h"
#include "common/formats/userpath.h"

namespace korval::kernel {

uint16_t ParseGroupPort(const std::vector<std::string>& arguments) {
  if (arguments.empty())
    return 0;
  std::string_view text = arguments.front();
  // std::from_chars takes a minus sign but rejects a plus, so without this step "+2602" would give
  // 0.
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    return 0;
  // Wraps instead of clamping: 65537 gives 1 and -1 gives 65535.
  return static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFu);
}

Folders ReadFolders(const std::string& programFolder) {
  ResolvedDataRoot root = ResolveDataRoot(DataRootUser::Kernel, {.programFolder = programFolder});
  return {std::move(root.dataRoot), std::move(root.listSeparator)};
}

std::string ReadCommunity(const std::string& dataRoot) {
  IniFile ini;
  if (!ini.Load(files::Resolve(dataRoot, kManagerSettingsFileName)))
    return kDefaultCommunity;
  std::string community = ini.GetString("Kernel", "Community");
  return community.empty() ? std::string(kDefaultCommunity) : community;
}

void FaultReports::Report(Fault fault, std::string message, size_t subject) {
  std::string& last = last_[{fault, subject}];
  // A first message that is empty ends here too, since operator[] has just created an empty entry.
  if (last == message)
    return;
  report_(message);
  last = std::move(message);
}

void FaultReports::Clear(Fault fault, size_t subject) {
  last_.erase({fault, subject});
}

void FaultReports::ClearAll(Fault fault) {
  for (auto it = last_.begin(); it != last_.end();) {
    it = it->first.first == fault ? last_.erase(it) : std::next(it);
  }
}

}  // namespace korval::kernel
