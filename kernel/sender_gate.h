// Which datagrams may change a device record. Replies are not paired with
// requests, so the sender is all there is to go by: a datagram counts only
// when it comes from a listed address and from the port of the protocol it
// speaks (161 for SNMP, 2601 for the agent). Anything else is counted and
// dropped; each sender is named in syslog at most once an hour, so a flood of
// forged datagrams cannot fill the log either.
//
// Learning devices that answer without being listed (the old behaviour) and
// the port check for agents are switches of the machine's own settings file
// ([Kernel] in common/formats/system_settings.h), since a member of the data root's
// group must not be able to switch a protection off.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/clock.h"
#include "common/formats/ini_file.h"

namespace korval::kernel {

struct SenderRules {
  bool learnDevices = false;   // [Kernel] LearnDevices=1
  bool agentPortCheck = true;  // [Kernel] AgentPortCheck=0 takes agent replies from any port
  std::string listenAddress;   // [Kernel] ListenAddress; empty: every local address
};

struct SenderRulesResult {
  SenderRules rules;
  std::vector<std::string> problems;  // values that do not read, in words
};

// The [Kernel] keys of the machine's settings file. A listen address that is
// not a dotted IPv4 address is kept as it is, so that the bind fails and is
// reported rather than the kernel listening wider than the administrator said.
SenderRulesResult ReadSenderRules(const IniFile& systemSettings);

// At most this many senders are remembered for the hourly report.
inline constexpr size_t kMaxReportedSenders = 256;
inline constexpr std::chrono::hours kSenderReportInterval{1};

class SenderGate {
 public:
  using Reporter = std::function<void(std::string_view)>;
  enum class Verdict {
    Accept,  // a listed device on its protocol's port
    Learn,   // unlisted, on its protocol's port, and learning is on
    Drop,
  };

  SenderGate(SenderRules rules, Reporter report);

  // listed: the address is a device of the group's list.
  Verdict Check(std::span<const uint8_t> datagram, const std::string& address, uint16_t port,
                bool listed, SteadyTime now);

  const SenderRules& Rules() const { return rules_; }
  uint64_t Dropped() const { return dropped_; }
  size_t RememberedSenders() const { return senders_.size(); }

 private:
  struct Sender {
    SteadyTime reported{};
    uint64_t unreported = 0;  // dropped since the last report
  };
  void Drop(const std::string& address, uint16_t port, std::string_view why, SteadyTime now);
  bool MakeRoom(SteadyTime now);

  SenderRules rules_;
  Reporter report_;
  uint64_t dropped_ = 0;
  std::map<std::string, Sender> senders_;
  // Senders beyond the table: one line an hour for all of them.
  bool overflowReported_ = false;
  SteadyTime overflowAt_{};
  uint64_t overflowDropped_ = 0;
};

}  // namespace korval::kernel
