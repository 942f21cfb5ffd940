/*
 * Checks the SNMP notification decoder and the builder of inform responses against captured
 * datagrams and one assembled by hand. Hex turns a capture's text into bytes, DecodeNotification
 * gives a filled notification or an empty result, and the tests compare its fields or require the
 * refusal. Most refusals come from cutting, lengthening or overwriting a capture that decodes, so
 * the offsets used here depend on the exact layout of the captures.
 */
#include "trap/snmp_trap.h"

#include <gtest/gtest.h>

#include "tests/trap/trap_captures.h"

namespace korval::trap {
namespace {

using testing::Hex;

// Eight arcs but seven bytes on the wire, 2b 06 01 02 01 21 02: the first two share one, 1 * 40 +
// 3 = 0x2b.
const std::vector<uint32_t> kUpsTraps = {1, 3, 6, 1, 2, 1, 33, 2};

TEST(SnmpTrapDecode, TheThreeFormsAsNetSnmpSendsThem) {
  const auto v1 = DecodeNotification(Hex(testing::kV1OnBattery));
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->kind, NotificationKind::TrapV1);
  EXPECT_EQ(v1->version, 0);
  EXPECT_EQ(v1->community, "public");
  EXPECT_EQ(v1->enterprise, kUpsTraps);
  EXPECT_EQ(v1->genericTrap, 6u);
  EXPECT_EQ(v1->specificTrap, 1u);

  // The v2c trap OID is the v1 enterprise followed by 0 and the specific trap number.
  std::vector<uint32_t> onBattery = kUpsTraps;
  onBattery.insert(onBattery.end(), {0, 1});
  const auto v2 = DecodeNotification(Hex(testing::kV2cOnBattery));
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->kind, NotificationKind::TrapV2);
  EXPECT_EQ(v2->version, 1);
  EXPECT_EQ(v2->trapOid, onBattery);
  EXPECT_EQ(v2->requestId, (std::vector<uint8_t>{0x28, 0x0a, 0x26, 0x2e}));

  const auto inform = DecodeNotification(Hex(testing::kV2cInform));
  ASSERT_TRUE(inform);
  EXPECT_EQ(inform->kind, NotificationKind::Inform);
  EXPECT_EQ(inform->trapOid, onBattery);
}

TEST(SnmpTrapDecode, TheInformResponseEchoesIdCommunityAndBindings) {
  const auto inform = DecodeNotification(Hex(testing::kV2cInform));
  ASSERT_TRUE(inform);
  // The inform with its PDU tag A6 turned into A2: the same lengths throughout.
  std::vector<uint8_t> expected = Hex(testing::kV2cInform);
  // Offset 13 is the PDU tag, after 2 bytes of message header, 3 of version and 8 of community.
  expected[13] = 0xA2;
  EXPECT_EQ(InformResponse(*inform), expected);
}

TEST(SnmpTrapDecode, EveryTruncationAndForeignFormIsRefused) {
  for (const std::string_view capture :
       {testing::kV1OnBattery, testing::kV2cOnBattery, testing::kV2cInform}) {
    const std::vector<uint8_t> whole = Hex(capture);
    // From the empty datagram up to one byte short of the whole.
    for (size_t size = 0; size < whole.size(); ++size) {
      SCOPED_TRACE(size);
      EXPECT_FALSE(DecodeNotification(std::span(whole.data(), size)));
    }
    // The opposite error: a byte left over after the outer sequence.
    std::vector<uint8_t> trailing = whole;
    trailing.push_back(0);
    EXPECT_FALSE(DecodeNotification(trailing));
  }
  struct Case {
    const char* what;
    std::string_view capture;
    size_t at;
    uint8_t value;
  };
  // Each case spoils one byte of a valid capture. Offset 4 is the version and offset 1 the message
  // length, where 0x57 claims 87 bytes although 86 follow.
  const Case cases[] = {
      {"v1 PDU in a v2c message", testing::kV1OnBattery, 4, 0x01},
      {"v2 trap in a v1 message", testing::kV2cOnBattery, 4, 0x00},
      {"SNMPv3", testing::kV2cOnBattery, 4, 0x03},
      {"GetRequest", testing::kV2cOnBattery, 13, 0xA0},
      {"Response", testing::kV2cInform, 13, 0xA2},
      {"indefinite message length", testing::kV2cOnBattery, 1, 0x80},
      {"length beyond the datagram", testing::kV2cOnBattery, 1, 0x57},
      {"long length form of 4 bytes", testing::kV2cOnBattery, 1, 0x84},
      {"generic trap beyond 6", testing::kV1OnBattery, 32, 0x07},
      {"agent address of 3 bytes", testing::kV1OnBattery, 25, 0x03},
      {"binding list not a sequence", testing::kV2cOnBattery, 27, 0x31},
      {"OID with a padded arc", testing::kV1OnBattery, 17, 0x80},
      {"negative error status", testing::kV2cOnBattery, 23, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = Hex(c.capture);
    ASSERT_LT(c.at, bytes.size());
    bytes[c.at] = c.value;
    EXPECT_FALSE(DecodeNotification(bytes));
  }
}

// Appends byte by byte: g++ 12's Release build warns falsely about the
// range insert into a vector it knows to be short.
void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from) {
  for (uint8_t byte : from)
    to.push_back(byte);
}

TEST(SnmpTrapDecode, LongLengthsAndOidArcsAtTheirLimits) {
  // A v2c trap whose binding holds an octet string of 300 bytes (length 82 01 2C).
  const std::vector<uint8_t> name = {0x06, 0x03, 0x2b, 0x06, 0x01};
  std::vector<uint8_t> value = {0x04, 0x82, 0x01, 0x2c};
  value.resize(value.size() + 300, 'x');
  // The lengths add up from the inside: binding 5 + 304 = 0x135, list 4 + 309 = 0x139, PDU 9 + 4 +
  // 313 = 0x146, message 6 + 4 + 326 = 0x150. Another string size changes them all.
  std::vector<uint8_t> binding = {0x30, 0x82, 0x01, 0x35};
  Append(binding, name);
  Append(binding, value);
  std::vector<uint8_t> pdu = {0x02, 0x01, 0x07, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x82, 0x01, 0x39};
  Append(pdu, binding);
  std::vector<uint8_t> message = {0x02, 0x01, 0x01, 0x04, 0x01, 'c', 0xA7, 0x82, 0x01, 0x46};
  Append(message, pdu);
  std::vector<uint8_t> datagram = {0x30, 0x82, 0x01, 0x50};
  Append(datagram, message);
  ASSERT_EQ(datagram.size(), 0x150u + 4);
  const auto decoded = DecodeNotification(datagram);
  ASSERT_TRUE(decoded);
  // The bindings are kept as encoded, without the list's own header.
  EXPECT_EQ(decoded->bindings, binding);

  // An arc of 2^32 does not fit: 90 80 80 80 00.
  std::vector<uint8_t> big = Hex(testing::kV1OnBattery);
  // Seven bytes like the OID they replace, so the lengths around them still hold. 0x90 carries 16
  // and four 7-bit groups follow: 16 * 2^28 = 2^32.
  const std::vector<uint8_t> arcs = {0x2b, 0x06, 0x90, 0x80, 0x80, 0x80, 0x00};
  std::copy(arcs.begin(), arcs.end(), big.begin() + 17);
  EXPECT_FALSE(DecodeNotification(big));
}

}  // namespace
}  // namespace korval::trap
