/*
 * Turns the BER bytes of one datagram into a Notification, and builds the reply to an Inform.
 * DecodeNotification opens the outer SEQUENCE, takes version, community and PDU, and hands the PDU
 * to TrapV1 or NotificationV2, which pass the binding list through Bindings before copying it. The
 * spans in between point into the caller's datagram; what outlives the call is copied into the
 * Notification. InformResponse works from the inside out, because an item's length must be known
 * before its header is written.
 */
#include "trap/snmp_trap.h"

namespace korval::trap {
namespace {

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kObjectId = 0x06;
constexpr uint8_t kIpAddress = 0x40;
constexpr uint8_t kTimeTicks = 0x43;
constexpr uint8_t kResponsePdu = 0xA2;
constexpr uint8_t kTrapV1Pdu = 0xA4;
constexpr uint8_t kInformPdu = 0xA6;
constexpr uint8_t kTrapV2Pdu = 0xA7;

// snmpTrapOID.0, the second binding of an SNMPv2 notification.
const std::vector<uint32_t> kSnmpTrapOid = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};

// Reads BER items from a span; every read checks what is left first.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool AtEnd() const { return at_ == bytes_.size(); }

  // The next item's tag and content, when it is whole.
  bool Next(uint8_t& tag, std::span<const uint8_t>& content) {
    // at_ never passes the end, so the subtraction cannot wrap. The shortest item is a tag and a
    // length byte.
    if (bytes_.size() - at_ < 2)
      return false;
    tag = bytes_[at_];
    // Multi-byte tags are not used by SNMP.
    if ((tag & 0x1F) == 0x1F)
      return false;
    size_t pos = at_ + 1;
    size_t length = bytes_[pos++];
    // In the long form the low seven bits count the length bytes that follow, high byte first: 82
    // 01 F4 has count 2 and length 1 * 256 + 244 = 500.
    if (length & 0x80) {
      const size_t count = length & 0x7F;
      // 0x80 is the indefinite form, which SNMP does not allow.
      if (count == 0 || count > 3 || bytes_.size() - pos < count)
        return false;
      length = 0;
      for (size_t i = 0; i < count; ++i)
        length = length << 8 | bytes_[pos++];
    }
    if (bytes_.size() - pos < length)
      return false;
    content = bytes_.subspan(pos, length);
    // The position moves only once the whole item is known to fit, so a failed read consumes
    // nothing.
    at_ = pos + length;
    return true;
  }

  // An item with the wrong tag is consumed all the same, since Next has moved past it. Callers
  // therefore give up at the first false and do not try another tag.
  bool Expect(uint8_t wanted, std::span<const uint8_t>& content) {
    uint8_t tag = 0;
    return Next(tag, content) && tag == wanted;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// A non-negative INTEGER that fits 32 bits (a leading zero byte allowed).
bool Unsigned32(std::span<const uint8_t> content, uint32_t& value) {
  // Values from 0x80000000 up need a fifth byte, a leading zero, or their top bit would read as a
  // sign: 4294967295 arrives as 00 FF FF FF FF.
  if (content.empty() || content.size() > 5 || (content[0] & 0x80))
    return false;
  if (content.size() == 5 && content[0] != 0)
    return false;
  uint64_t v = 0;
  for (const uint8_t b : content)
    v = v << 8 | b;
  value = static_cast<uint32_t>(v);
  return true;
}

// Any INTEGER of at most 4 bytes (the request id is echoed, not used).
bool Integer32(std::span<const uint8_t> content) {
  return !content.empty() && content.size() <= 4;
}

// Arcs are base-128 numbers, seven bits to a byte, with the high bit set on every byte but an
// arc's last. On false, arcs may hold the part decoded so far.
bool ObjectId(std::span<const uint8_t> content, std::vector<uint32_t>& arcs) {
  arcs.clear();
  if (content.empty())
    return false;
  uint64_t value = 0;
  size_t digits = 0;
  for (const uint8_t b : content) {
    // A leading 0x80 would pad an arc; BER forbids it.
    if (digits == 0 && b == 0x80)
      return false;
    value = value << 7 | (b & 0x7F);
    // Five bytes carry 35 bits, so the value is tested as well as the byte count. The largest arc,
    // 4294967295, is 8F FF FF FF 7F.
    if (++digits > 5 || value > 0xFFFFFFFFu)
      return false;
    if (b & 0x80)
      continue;
    if (arcs.empty()) {
      // The first number packs two arcs as 40 * first + second. 2B is 43 and gives 1 and 3. Only
      // under 2 may the second arc exceed 39, so 88 37, which is 1079, gives 2 and 999.
      const uint32_t first = value < 40 ? 0 : value < 80 ? 1 : 2;
      arcs.push_back(first);
      arcs.push_back(static_cast<uint32_t>(value - 40 * first));
    } else {
      arcs.push_back(static_cast<uint32_t>(value));
    }
    if (arcs.size() > kMaxOidArcs)
      return false;
    value = 0;
    digits = 0;
  }
  return digits == 0;  // the last arc ended
}

// Every binding is a SEQUENCE of an object identifier and one whole value.
bool Bindings(std::span<const uint8_t> list, std::vector<uint32_t>* trapOid) {
  Reader reader(list);
  size_t index = 0;
  std::vector<uint32_t> name;
  std::vector<uint32_t> value;
  while (!reader.AtEnd()) {
    std::span<const uint8_t> binding;
    if (!reader.Expect(kSequence, binding))
      return false;
    Reader inner(binding);
    std::span<const uint8_t> nameBytes;
    std::span<const uint8_t> valueBytes;
    uint8_t valueTag = 0;
    if (!inner.Expect(kObjectId, nameBytes) || !ObjectId(nameBytes, name) ||
        !inner.Next(valueTag, valueBytes) || !inner.AtEnd())
      return false;
    // Index 1 is the second binding. A list with another name there is still accepted and leaves
    // *trapOid as it was; SNMPv1 passes null because its trap is named by other fields.
    if (trapOid != nullptr && index == 1 && name == kSnmpTrapOid) {
      if (valueTag != kObjectId || !ObjectId(valueBytes, value))
        return false;
      *trapOid = value;
    }
    ++index;
  }
  return true;
}

// The conditions run left to right, so their order is the order of the fields in the PDU, and each
// span is filled before it is tested. The agent address and time stamp are checked for size but
// not kept. On false, out may be partly filled, and the caller drops it.
bool TrapV1(std::span<const uint8_t> pdu, Notification& out) {
  Reader reader(pdu);
  std::span<const uint8_t> enterprise, agent, generic, specific, stamp, bindings;
  if (!reader.Expect(kObjectId, enterprise) || !ObjectId(enterprise, out.enterprise) ||
      !reader.Expect(kIpAddress, agent) || agent.size() != 4 ||
      !reader.Expect(kInteger, generic) || !Unsigned32(generic, out.genericTrap) ||
      out.genericTrap > 6 || !reader.Expect(kInteger, specific) ||
      !Unsigned32(specific, out.specificTrap) || !reader.Expect(kTimeTicks, stamp) ||
      stamp.empty() || stamp.size() > 5 || !reader.Expect(kSequence, bindings) ||
      !reader.AtEnd() || !Bindings(bindings, nullptr))
    return false;
  out.bindings.assign(bindings.begin(), bindings.end());
  return true;
}

bool NotificationV2(std::span<const uint8_t> pdu, Notification& out) {
  Reader reader(pdu);
  std::span<const uint8_t> id, status, index, bindings;
  uint32_t errorStatus = 0;
  uint32_t errorIndex = 0;
  if (!reader.Expect(kInteger, id) || !Integer32(id) || !reader.Expect(kInteger, status) ||
      !Unsigned32(status, errorStatus) || !reader.Expect(kInteger, index) ||
      !Unsigned32(index, errorIndex) || !reader.Expect(kSequence, bindings) || !reader.AtEnd() ||
      !Bindings(bindings, &out.trapOid))
    return false;
  // The id is kept as raw bytes, so the reply repeats its sign and any padding exactly.
  out.requestId.assign(id.begin(), id.end());
  out.bindings.assign(bindings.begin(), bindings.end());
  return true;
}

// Writes the shortest form: 100 becomes 64, 200 becomes 81 C8 and 500 becomes 82 01 F4. Two length
// bytes reach 65535, so content must not be longer. A reply to a decoded Inform stays below that,
// as it is no longer than its datagram.
void PutLength(std::vector<uint8_t>& out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
  } else if (length <= 0xFF) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
  }
}

void PutItem(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> content) {
  out.push_back(tag);
  PutLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

}  // namespace

std::optional<Notification> DecodeNotification(std::span<const uint8_t> datagram) {
  if (datagram.size() > kMaxTrapSize)
    return std::nullopt;
  Reader outer(datagram);
  std::span<const uint8_t> message;
  if (!outer.Expect(kSequence, message) || !outer.AtEnd())
    return std::nullopt;
  Reader reader(message);
  std::span<const uint8_t> version, community, pdu;
  uint8_t pduTag = 0;
  uint32_t versionValue = 0;
  if (!reader.Expect(kInteger, version) || !Unsigned32(version, versionValue) ||
      !reader.Expect(kOctetString, community) || !reader.Next(pduTag, pdu) || !reader.AtEnd())
    return std::nullopt;
  Notification out;
  out.community.assign(community.begin(), community.end());
  // Version and PDU type must agree: a Trap-PDU in a version 1 message is refused, and so is an
  // Inform in a version 0 message.
  if (versionValue == 0 && pduTag == kTrapV1Pdu) {
    out.kind = NotificationKind::TrapV1;
    if (!TrapV1(pdu, out))
      return std::nullopt;
  } else if (versionValue == 1 && (pduTag == kTrapV2Pdu || pduTag == kInformPdu)) {
    out.kind = pduTag == kTrapV2Pdu ? NotificationKind::TrapV2 : NotificationKind::Inform;
    if (!NotificationV2(pdu, out))
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  out.version = static_cast<uint8_t>(versionValue);
  return out;
}

// Expects a Notification of kind Inform. One from TrapV1 has an empty requestId, which would give
// an INTEGER without content.
std::vector<uint8_t> InformResponse(const Notification& inform) {
  const uint8_t zero[] = {0};
  std::vector<uint8_t> pdu;
  PutItem(pdu, kInteger, inform.requestId);
  PutItem(pdu, kInteger, zero);
  PutItem(pdu, kInteger, zero);
  PutItem(pdu, kSequence, inform.bindings);
  std::vector<uint8_t> message;
  const uint8_t version[] = {inform.version};
  PutItem(message, kInteger, version);
  PutItem(message, kOctetString,
          std::span(reinterpret_cast<const uint8_t*>(inform.community.data()),
                    inform.community.size()));
  PutItem(message, kResponsePdu, pdu);
  std::vector<uint8_t> out;
  PutItem(out, kSequence, message);
  return out;
}

}  // namespace korval::trap
