#include "common/formats/device_lists.h"

#include "common/platform/files.h"

namespace korval {
namespace {

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

std::optional<std::vector<std::string>> ReadList(const std::string& path, MissingList missing,
                                                 std::string* problem) {
  if (!files::Exists(path)) {
    if (missing == MissingList::ReadsEmpty)
      return std::vector<std::string>{};
    if (problem != nullptr)
      *problem = path + " is missing";
    return std::nullopt;
  }
  auto lines = files::ReadLines(path);
  if (!lines && problem != nullptr)
    *problem = "cannot read " + path;
  return lines;
}

void MatchNames(ListedDevices& lists) {
  if (lists.names.size() > lists.addresses.size())
    lists.names.resize(lists.addresses.size());
  for (size_t i = lists.names.size(); i < lists.addresses.size(); ++i)
    lists.names.push_back(lists.addresses[i]);
}

}  // namespace

std::optional<ListedDevices> ReadListedDevices(const std::string& groupFolder, MissingList missing,
                                               std::string* problem) {
  auto addresses = ReadList(files::Resolve(groupFolder, kDeviceListFileName), missing, problem);
  if (!addresses)
    return std::nullopt;
  auto names = ReadList(files::Resolve(groupFolder, kNameListFileName), missing, problem);
  if (!names)
    return std::nullopt;
  ListedDevices lists{std::move(*addresses), std::move(*names)};
  MatchNames(lists);
  return lists;
}

bool WriteListedDevices(const std::string& groupFolder, const ListedDevices& lists) {
  ListedDevices written = lists;
  MatchNames(written);
  return files::WriteLines(files::Resolve(groupFolder, kDeviceListFileName), written.addresses) &&
         files::WriteLines(files::Resolve(groupFolder, kNameListFileName), written.names);
}

std::optional<size_t> FindListedAddress(const ListedDevices& lists, std::string_view address) {
  for (size_t i = 0; i < lists.addresses.size(); ++i) {
    if (EqualIgnoringCase(lists.addresses[i], address))
      return i;
  }
  return std::nullopt;
}

}  // namespace korval
