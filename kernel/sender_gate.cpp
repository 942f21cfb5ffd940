#include "kernel/sender_gate.h"

#include "common/base/ipv4.h"
#include "kernel/requests.h"

namespace korval::kernel {
namespace {

constexpr const char* kSection = "Kernel";

enum class Protocol { Snmp, Agent, Other };

// Looks only at the leading bytes: 0x30 is the BER tag of a SEQUENCE, with which an SNMP message
// begins. The size tests come first so that a short datagram is not read past its end; an empty
// one is Other.
Protocol ProtocolOf(std::span<const uint8_t> datagram) {
  if (!datagram.empty() && datagram[0] == 0x30)
    return Protocol::Snmp;
  if (datagram.size() >= 3 && datagram[0] == 'Q' && datagram[1] == 'V' && datagram[2] == 'T')
    return Protocol::Agent;
  return Protocol::Other;
}

// "0" and "1" only: anything else keeps the safe default and is reported.
bool ReadSwitch(const IniFile& ini, const char* key, bool fallback,
                std::vector<std::string>& problems) {
  const std::string text = ini.GetString(kSection, key);
  if (text.empty())
    return fallback;
  if (text == "0" || text == "1")
    return text == "1";
  problems.push_back(std::string("[Kernel] ") + key + "=" + text + " is not 0 or 1; " + key + "=" +
                     (fallback ? "1" : "0") + " is used");
  return fallback;
}

std::string Endpoint(const std::string& address, uint16_t port) {
  return address + ":" + std::to_string(port);
}

}  // namespace

SenderRulesResult ReadSenderRules(const IniFile& ini) {
  SenderRulesResult result;
  SenderRules& rules = result.rules;
  rules.learnDevices = ReadSwitch(ini, "LearnDevices", false, result.problems);
  rules.agentPortCheck = ReadSwitch(ini, "AgentPortCheck", true, result.problems);
  rules.listenAddress = ini.GetString(kSection, "ListenAddress");
  if (!rules.listenAddress.empty() && !IsDottedIPv4(rules.listenAddress)) {
    result.problems.push_back("[Kernel] ListenAddress=" + rules.listenAddress +
                              " is not a dotted IPv4 address; the kernel receives nothing");
  }
  return result;
}

SenderGate::SenderGate(SenderRules rules, Reporter report)
    : rules_(std::move(rules)), report_(std::move(report)) {}

SenderGate::Verdict SenderGate::Check(std::span<const uint8_t> datagram, const std::string& address,
                                      uint16_t port, bool listed, SteadyTime now) {
  const Protocol protocol = ProtocolOf(datagram);
  if (protocol == Protocol::Other) {
    Drop(address, port, "it is neither an SNMP nor an agent reply", now);
    return Verdict::Drop;
  }
  // The port is tested before listed, so even a listed device is refused when its reply comes from
  // another port.
  if (protocol == Protocol::Snmp && port != kSnmpPort) {
    Drop(address, port, "an SNMP reply comes from port 161", now);
    return Verdict::Drop;
  }
  if (protocol == Protocol::Agent && rules_.agentPortCheck && port != kAgentPort) {
    Drop(address, port, "an agent reply comes from port 2601", now);
    return Verdict::Drop;
  }
  if (listed)
    return Verdict::Accept;
  // Only unlisted addresses get this far. With agentPortCheck off, that includes an agent datagram
  // from any port.
  if (rules_.learnDevices)
    return Verdict::Learn;
  Drop(address, port, "the address is not in the device list", now);
  return Verdict::Drop;
}

// Tells whether one more sender fits. The table is swept only when it is full, so entries may
// outlive their hour until then. Entries still within their hour are not evicted; when all 256
// are, the answer is false.
bool SenderGate::MakeRoom(SteadyTime now) {
  if (senders_.size() < kMaxReportedSenders)
    return true;
  // A sender whose hour is over may be named again: it gets its line now, with
  // what was counted since, and leaves the table.
  for (auto it = senders_.begin(); it != senders_.end();) {
    if (now - it->second.reported < kSenderReportInterval) {
      ++it;
      continue;
    }
    if (it->second.unreported > 0) {
      report_(std::to_string(it->second.unreported) + " more datagrams from " + it->first +
              " dropped in the hour after it was named");
    }
    it = senders_.erase(it);
  }
  return senders_.size() < kMaxReportedSenders;
}

// The table is keyed by address without the port, so a host that sends from many ports takes up a
// single entry.
void SenderGate::Drop(const std::string& address, uint16_t port, std::string_view why,
                      SteadyTime now) {
  ++dropped_;
  auto it = senders_.find(address);
  if (it == senders_.end()) {
    if (!MakeRoom(now)) {
      ++overflowDropped_;
      // overflowReported_ lets the first overflow be reported at once, since overflowAt_ means
      // nothing before that. Later refusals add up until an hour has passed.
      if (!overflowReported_ || now - overflowAt_ >= kSenderReportInterval) {
        report_("datagrams from more than " + std::to_string(kMaxReportedSenders) +
                " senders dropped; " + std::to_string(overflowDropped_) +
                " from senders not named in syslog in the last hour (" + std::to_string(dropped_) +
                " dropped in all)");
        overflowReported_ = true;
        overflowAt_ = now;
        overflowDropped_ = 0;
      }
      return;
    }
    // The count starts at 0 because this datagram gets its own line below.
    it = senders_.emplace(address, Sender{now, 0}).first;
    report_("datagram from " + Endpoint(address, port) + " dropped: " + std::string(why) +
            "; further ones from " + address + " are counted and named again in an hour");
    return;
  }
  Sender& sender = it->second;
  // Counted before the time test, so the datagram that triggers the line is included: after five
  // silent ones, the next one past the hour reports 6.
  ++sender.unreported;
  if (now - sender.reported >= kSenderReportInterval) {
    report_(std::to_string(sender.unreported) + " datagrams from " + address +
            " dropped in the last hour, the last from port " + std::to_string(port) + ": " +
            std::string(why));
    sender.reported = now;
    sender.unreported = 0;
  }
}

}  // namespace korval::kernel
