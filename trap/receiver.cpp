/*
 * Turns datagrams from listed devices into poll requests for the kernels. A datagram must pass the
 * sender list, the decoder and the community check; then the device's counter is raised and the
 * group's counters are written to its file, at once or from a later timer tick. The timer also
 * renews the sender list and writes the state file. The maps are shared by these paths without a
 * lock, so calls must not overlap.
 */
#include "trap/receiver.h"

#include <algorithm>

#include "common/base/ipv4.h"
#include "common/formats/data_root.h"
#include "common/formats/device_lists.h"
#include "common/formats/group_list.h"
#include "trap/snmp_trap.h"

namespace korval::trap {
namespace {

std::string DottedAddress(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

}  // namespace

// A port outside 1 to 65535 is reported and the default stays. An empty community counts as not
// set, so that any community is taken.
TrapSettingsResult ReadTrapSettings(const IniFile& ini) {
  TrapSettingsResult result;
  const int64_t port = ini.GetInt("Traps", "Port", kDefaultTrapPort);
  if (port < 1 || port > 65535) {
    result.problems.push_back("[Traps] Port=" + std::to_string(port) +
                              " is no UDP port; " + std::to_string(kDefaultTrapPort) + " is used");
  } else {
    result.settings.port = static_cast<uint16_t>(port);
  }
  const std::string community = ini.GetString("Traps", "Community", "");
  if (!community.empty())
    result.settings.community = community;
  return result;
}

KORVALtrap::KORVALtrap(const Clock& clock, std::string dataRoot, TrapSettings settings,
                       Reporter report)
    : clock_(clock),
      dataRoot_(std::move(dataRoot)),
      settings_(std::move(settings)),
      report_(std::move(report)) {}

void KORVALtrap::FormCreate() {
  ReloadLists();
  // Counts as a state write, so that the first real one comes a full kStateInterval after the
  // start.
  lastState_ = clock_.Monotonic();
}

void KORVALtrap::ReloadLists() {
  // Set before reading, so that a failed read is tried again after kListReload and not at every
  // tick.
  lastReload_ = clock_.Monotonic();
  const std::optional<std::vector<std::string>> lines = ReadGroupList(dataRoot_);
  if (!lines)
    return;  // keep what was read before
  std::unordered_map<std::string, std::vector<Device>> listed;
  for (const uint16_t port : ListedGroups(*lines)) {
    const std::optional<ListedDevices> devices = ReadListedDevices(GroupFolder(dataRoot_, port));
    // Creates the group's entry even when its devices cannot be read, so that State() shows it
    // with its counts.
    groups_[port].counts.group = port;
    if (!devices)
      continue;
    for (size_t i = 0; i < devices->DeviceCount(); ++i) {
      const std::string& address = devices->addresses[i];
      const auto bytes = IPv4Bytes(address);
      if (!bytes || !IsDottedIPv4(address))
        continue;
      std::vector<Device>& entries = listed[address];
      // An address repeated within one group is entered once. The same address in two groups gets
      // an entry for each, and one trap then raises both.
      if (std::none_of(entries.begin(), entries.end(),
                       [&](const Device& d) { return d.group == port; }))
        entries.push_back({port, *bytes});
    }
  }
  listed_ = std::move(listed);
}

std::optional<std::vector<uint8_t>> KORVALtrap::DatagramReceived(
    std::span<const uint8_t> datagram, const std::string& sender, uint16_t senderPort) {
  // The sender is checked before the content, so bytes from an unlisted address never reach the
  // decoder.
  const auto found = listed_.find(sender);
  if (found == listed_.end()) {
    ++unlisted_;
    Drop(0, sender, senderPort, "not a device listed in any group");
    return std::nullopt;
  }
  const std::vector<Device>& devices = found->second;
  const std::optional<Notification> notification = DecodeNotification(datagram);
  const char* why = nullptr;
  if (!notification)
    why = "not an SNMPv1 trap nor an SNMPv2c trap or inform";
  else if (settings_.community && notification->community != *settings_.community)
    why = "another community than [Traps] Community";
  if (why != nullptr) {
    // The drop counts in each group that lists the sender, but it is told once, with the first
    // group's number.
    for (const Device& device : devices)
      ++groups_[device.group].counts.dropped;
    Drop(devices.front().group, sender, senderPort, why);
    return std::nullopt;
  }
  for (const Device& device : devices)
    Take(device);
  if (notification->kind == NotificationKind::Inform)
    return InformResponse(*notification);
  return std::nullopt;
}

void KORVALtrap::Drop(uint16_t group, const std::string& sender, uint16_t senderPort,
                      const char* why) {
  const std::string who = sender.empty() ? std::string("a sender of another address family") : sender;
  const SteadyTime now = clock_.Monotonic();
  const auto told = told_.find(who);
  // The hour runs from the last report and not from the last datagram, so a sender that never
  // pauses is still told again each hour.
  if (told != told_.end() && now - told->second < kReportQuiet)
    return;
  if (told == told_.end() && told_.size() >= kMaxQuietSenders) {
    // Only a full table is cleaned: entries whose quiet hour is over go, since they no longer hold
    // anything back.
    std::erase_if(told_, [&](const auto& entry) { return now - entry.second >= kReportQuiet; });
    if (told_.size() >= kMaxQuietSenders)
      return;  // a flood of senders: counted, not told
  }
  told_[who] = now;
  if (!report_)
    return;
  std::string text = "dropped a datagram from " + who + " port " + std::to_string(senderPort) +
                     ": " + why;
  if (group != 0)
    text += " (group " + std::to_string(group) + ")";
  report_(text + "; more from it are counted, not told, for an hour");
}

void KORVALtrap::Take(const Device& device) {
  Group& group = groups_[device.group];
  group.counts.group = device.group;
  ++group.counts.received;
  if (!group.loaded) {
    // Go on from the counters a receiver before this one left, so that a
    // kernel that still remembers them sees the next trap as a change.
    if (const auto entries = ReadTrapPollFile(GroupFolder(dataRoot_, device.group))) {
      for (const TrapPollEntry& entry : *entries)
        group.counters[entry.address] = entry.counter;
    }
    // Set even when no file could be read: counters then start at 0 and the first trap makes 1.
    // The file is not read again, as later reads would bring back older values.
    group.loaded = true;
  }
  // Traps that arrive before the next successful write are merged: with the counter at 7, three of
  // them make it 8, not 10. One poll answers them all.
  if (!group.raised[device.address]) {
    group.raised[device.address] = true;
    ++group.counters[device.address];
  }
  group.dirty = true;
  const SteadyTime now = clock_.Monotonic();
  // A trap 100 ms after the last write only leaves the group dirty; TimerTick writes it once
  // kHandOverSpacing has passed.
  if (!group.lastWrite || now - *group.lastWrite >= kHandOverSpacing)
    WriteHandOver(device.group, group);
}

void KORVALtrap::WriteHandOver(uint16_t groupPort, Group& group) {
  // Only devices listed now; a group holds at most 64.
  std::vector<TrapPollEntry> entries;
  // A device that has left the list keeps its counter in memory and is only left out of the file,
  // so it goes on from the same number if it is listed again.
  for (const auto& [address, counter] : group.counters) {
    const auto it = listed_.find(DottedAddress(address));
    if (it == listed_.end() ||
        std::none_of(it->second.begin(), it->second.end(),
                     [&](const Device& d) { return d.group == groupPort; }))
      continue;
    entries.push_back({address, counter});
  }
  // Taken before the attempt, so that failing writes are spaced like good ones.
  group.lastWrite = clock_.Monotonic();
  std::string error;
  if (!WriteTrapPollFile(GroupFolder(dataRoot_, groupPort), entries, &error)) {
    // Told once when the trouble starts and once when it ends, not at each try.
    if (!group.writeTroubled && report_)
      report_("cannot write the poll requests of group " + std::to_string(groupPort) + ": " +
              error + "; tried again");
    group.writeTroubled = true;
    return;  // stays dirty, with the counters raised: the next write carries them
  }
  if (group.writeTroubled && report_)
    report_("the poll requests of group " + std::to_string(groupPort) + " are written again");
  group.writeTroubled = false;
  // Counts devices handed over, not traps: three merged traps add 3 to received but 1 to polls.
  for (auto& [address, raised] : group.raised)
    group.counts.polls += raised ? 1 : 0;
  group.raised.clear();
  group.dirty = false;
}

void KORVALtrap::TimerTick() {
  const SteadyTime now = clock_.Monotonic();
  for (auto& [port, group] : groups_) {
    // Catches both hand-overs held back by the spacing and those whose write failed, since either
    // leaves the group dirty.
    if (group.dirty && (!group.lastWrite || now - *group.lastWrite >= kHandOverSpacing))
      WriteHandOver(port, group);
  }
  if (!lastReload_ || now - *lastReload_ >= kListReload)
    ReloadLists();
  if (!lastState_ || now - *lastState_ >= kStateInterval) {
    // Set whether or not the write succeeds, so a failed one waits for the next interval.
    lastState_ = now;
    WriteState();
  }
}

TrapState KORVALtrap::State() const {
  TrapState state;
  state.updated = clock_.Now();
  for (const auto& [port, group] : groups_) {
    TrapGroupCounts counts = group.counts;
    counts.group = port;
    state.groups.push_back(counts);
  }
  state.unlisted = unlisted_;
  return state;
}

void KORVALtrap::WriteState() {
  std::string error;
  const bool written = WriteTrapState(dataRoot_, State(), &error);
  // Only the first of a row of failures is reported; a success makes the next failure worth
  // telling again.
  if (!written && !stateTroubled_ && report_)
    report_("cannot write " + std::string(kTrapStateFileName) + ": " + error);
  stateTroubled_ = !written;
}

}  // namespace korval::trap
