// SNMP notifications as UPS network cards send them: SNMPv1 Trap-PDUs
// (RFC 1157) and SNMPv2c SNMPv2-Trap and InformRequest PDUs (RFC 1905/3416),
// decoded from BER with every length checked against what is left, and the
// Response-PDU that acknowledges an Inform. A datagram is outside input: any
// form not taken here is refused whole, never half read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korval::trap {

inline constexpr size_t kMaxTrapSize = 65507;
// Object identifiers longer than this are refused (RFC 2578 allows 128 arcs).
inline constexpr size_t kMaxOidArcs = 128;

enum class NotificationKind : uint8_t { TrapV1, TrapV2, Inform };

struct Notification {
  NotificationKind kind = NotificationKind::TrapV1;
  uint8_t version = 0;  // 0: SNMPv1, 1: SNMPv2c
  std::string community;
  // SNMPv1: the enterprise, the generic and the specific trap.
  std::vector<uint32_t> enterprise;
  uint32_t genericTrap = 0;
  uint32_t specificTrap = 0;
  // SNMPv2c: the request id's content bytes (echoed in the acknowledgement)
  // and the value of snmpTrapOID.0 when the list has it.
  std::vector<uint8_t> requestId;
  std::vector<uint32_t> trapOid;
  // The content of the variable-binding list, every binding checked.
  std::vector<uint8_t> bindings;
};

// nullopt for anything that is not one whole SNMPv1 Trap-PDU or SNMPv2c
// SNMPv2-Trap or InformRequest message (other versions and PDUs, trailing
// bytes, lengths beyond the datagram, indefinite lengths, bad integers or
// object identifiers).
std::optional<Notification> DecodeNotification(std::span<const uint8_t> datagram);

// The Response-PDU for an Inform: its version, community and request id,
// error-status and error-index 0, and the same variable bindings.
std::vector<uint8_t> InformResponse(const Notification& inform);

}  // namespace korval::trap
