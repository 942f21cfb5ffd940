// The datagrams the kernel sends: the poll templates (SNMPv1 GetRequests and
// the agent poll) and the remote commands (SNMPv1 SetRequests and agent
// command datagrams). Every template is a fixed byte layout; only the
// community text varies, and with it the message length and later offsets.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kernel/device_table.h"

namespace korval::kernel {

inline constexpr uint16_t kSnmpPort = 161;
inline constexpr uint16_t kAgentPort = 2601;

struct Datagram {
  std::vector<uint8_t> bytes;
  uint16_t port = 0;
};

std::vector<uint8_t> SystemNameProbe(std::string_view community);  // 43 bytes with 6 characters
std::vector<uint8_t> ShortPollA(std::string_view community);       // 45
std::vector<uint8_t> FullPollA(std::string_view community);        // 229
std::vector<uint8_t> FullPollB(std::string_view community);        // 452
std::vector<uint8_t> ShortPollB(std::string_view community);       // 215
std::vector<uint8_t> AgentPoll();                                  // "QVTG" 01 "END"

// The poll for one visit of a device: the system-name probe or the agent poll
// for an unidentified device (by the lowest bit of visitCount), full or short
// poll A/B for SNMP kinds (PollCount is increased first, every fifth is short),
// the agent poll for agent devices. nullopt for a kind that gets no poll.
std::optional<Datagram> ChoosePoll(DeviceRecord& record, uint8_t visitCount,
                                   std::string_view community);

// The poll that a trap asks for: the full poll of an SNMP kind (the one that
// reads the status; PollCount is left alone, so the rotation's own polls keep
// their order), the agent poll for an agent device, and the system-name probe
// for an unidentified one (traps come from SNMP cards). nullopt for a kind
// that gets no poll.
std::optional<Datagram> TrapPoll(const DeviceRecord& record, std::string_view community);

// The datagram of remote command code (5..13) with its argument for a device of
// the given kind; nullopt when the command table has none (kind 0, an agent
// device and codes 6 or 11, code 10 with an argument above 2, other codes).
std::optional<Datagram> RemoteCommand(uint8_t code, uint8_t argument, uint8_t kind,
                                      std::string_view community);

}  // namespace korval::kernel
