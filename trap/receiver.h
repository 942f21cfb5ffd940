// KORVALtrap, the trap receiver's logic. A trap only asks for a poll: one from
// an address listed in a group's "IPList.txt" (with the community, when the
// machine's settings file sets one) raises that device's counter in the
// group's "TrapPoll.Dat", which the group's kernel reads every tick. The state
// and the events still come only from the device's reply. An Inform is
// acknowledged only for such a sender; every other datagram gets no answer,
// so the receiver can never reflect traffic: it is counted, dropped and told
// to syslog at most once per sender per hour.
//
// The clock, the data root and the settings come from outside; main() wires
// the socket and the timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/clock.h"
#include "common/formats/ini_file.h"
#include "common/formats/trap_request.h"
#include "common/formats/trap_state.h"

namespace korval::trap {

inline constexpr uint16_t kDefaultTrapPort = 162;
// A group's hand-over is written at once unless it was written this recently;
// then at the next timer, so that a flood costs a few writes a second.
inline constexpr std::chrono::milliseconds kHandOverSpacing{250};
inline constexpr std::chrono::milliseconds kTimerInterval{250};
inline constexpr std::chrono::seconds kListReload{5};
inline constexpr std::chrono::seconds kStateInterval{10};
inline constexpr std::chrono::hours kReportQuiet{1};
// Senders remembered for the hourly syslog limit; beyond, new ones are not told.
inline constexpr size_t kMaxQuietSenders = 4096;

// [Traps] of the machine's settings file.
struct TrapSettings {
  uint16_t port = kDefaultTrapPort;
  std::optional<std::string> community;  // set: only traps with it are taken
};
struct TrapSettingsResult {
  TrapSettings settings;
  std::vector<std::string> problems;
};
TrapSettingsResult ReadTrapSettings(const IniFile& ini);

class KORVALtrap {
 public:
  using Reporter = std::function<void(std::string_view)>;
  KORVALtrap(const Clock& clock, std::string dataRoot, TrapSettings settings, Reporter report);

  // Reads the lists; call once before the first datagram.
  void FormCreate();
  // One datagram from sender (dotted IPv4; empty for another family). The
  // bytes to send back to the sender, only for an Inform that is taken.
  std::optional<std::vector<uint8_t>> DatagramReceived(std::span<const uint8_t> datagram,
                                                       const std::string& sender,
                                                       uint16_t senderPort);
  // Every kTimerInterval: hand-overs held back, the lists every kListReload,
  // "TrapState.json" every kStateInterval.
  void TimerTick();

  TrapState State() const;

 private:
  struct Device {
    uint16_t group;
    std::array<uint8_t, 4> address;
  };
  struct Group {
    TrapGroupCounts counts;
    std::map<std::array<uint8_t, 4>, uint32_t> counters;  // what the file holds
    std::map<std::array<uint8_t, 4>, bool> raised;        // raised since the last write
    bool loaded = false;
    bool dirty = false;
    std::optional<SteadyTime> lastWrite;
    bool writeTroubled = false;
  };

  void ReloadLists();
  void Drop(uint16_t group, const std::string& sender, uint16_t senderPort, const char* why);
  void Take(const Device& device);
  void WriteHandOver(uint16_t groupPort, Group& group);
  void WriteState();

  const Clock& clock_;
  const std::string dataRoot_;
  const TrapSettings settings_;
  const Reporter report_;
  std::unordered_map<std::string, std::vector<Device>> listed_;  // by dotted address
  std::map<uint16_t, Group> groups_;
  uint64_t unlisted_ = 0;
  std::unordered_map<std::string, SteadyTime> told_;  // sender -> when it was last told
  std::optional<SteadyTime> lastReload_;
  std::optional<SteadyTime> lastState_;
  bool stateTroubled_ = false;
};

}  // namespace korval::trap
