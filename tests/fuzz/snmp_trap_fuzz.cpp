// One datagram into the trap receiver's decoder. Input: the datagram itself.
//
// Beyond crashes: a datagram that decodes keeps its community and binding
// list within its own bytes, and the acknowledgement of an Inform, with its
// PDU tag turned back into an Inform's, decodes to the same request id,
// community and bindings (so what goes back is exactly what came).
#include <cstdint>
#include <span>

#include "tests/fuzz/fuzz_support.h"
#include "trap/snmp_trap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korval::trap;
  const std::optional<Notification> notification = DecodeNotification(std::span(data, size));
  if (!notification)
    return 0;
  KORVAL_FUZZ_REQUIRE(notification->community.size() + notification->bindings.size() < size);
  if (notification->kind != NotificationKind::Inform)
    return 0;
  std::vector<uint8_t> response = InformResponse(*notification);
  // The PDU tag follows the message's tag and length, the version (3 bytes)
  // and the community's tag, length and text.
  const auto lengthBytes = [](size_t length) -> size_t {
    return length < 0x80 ? 1 : length <= 0xFF ? 2 : 3;
  };
  const size_t messageHeader = 1 + (response[1] & 0x80 ? 1 + (response[1] & 0x7F) : 1);
  const size_t communitySize = notification->community.size();
  const size_t pduAt = messageHeader + 3 + 1 + lengthBytes(communitySize) + communitySize;
  KORVAL_FUZZ_REQUIRE(pduAt < response.size() && response[pduAt] == 0xA2);
  response[pduAt] = 0xA6;
  const std::optional<Notification> again = DecodeNotification(response);
  KORVAL_FUZZ_REQUIRE(again.has_value());
  KORVAL_FUZZ_REQUIRE(again->requestId == notification->requestId);
  KORVAL_FUZZ_REQUIRE(again->community == notification->community);
  KORVAL_FUZZ_REQUIRE(again->bindings == notification->bindings);
  return 0;
}
