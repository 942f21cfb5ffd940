// The request templates are fixed byte layouts that the cards were built
// against, so they are assembled here from tables of object identifiers and
// checked at compile time against the lengths the templates must have. Only
// the message header depends on the community; every PDU is a constant.
#include "kernel/requests.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>

namespace korval::kernel {
namespace {

// How a BER length is written: in the short form, or after 81 or 82.
enum LengthForm : uint8_t { kShortForm = 0, kOneByteForm = 1, kTwoByteForm = 2 };

// A template keeps the length form it was defined with as long as the value fits
// it; a longer value takes the smallest long form that holds it.
template <typename Sink>
constexpr void PutLength(Sink& out, size_t value, uint8_t form) {
  uint8_t needed = 0;
  if (value > 127) {
    for (size_t rest = value; rest > 0; rest >>= 8)
      ++needed;
  }
  const uint8_t bytes = std::max(form, needed);
  if (bytes == 0) {
    out.Put(static_cast<uint8_t>(value));
    return;
  }
  out.Put(static_cast<uint8_t>(0x80 | bytes));
  for (int i = bytes - 1; i >= 0; --i)
    out.Put(static_cast<uint8_t>(value >> (8 * i)));
}

// A fixed buffer that constant evaluation can fill; overrunning it does not compile.
template <size_t N>
struct Block {
  std::array<uint8_t, N> bytes{};
  size_t size = 0;

  constexpr void Put(uint8_t b) { bytes[size++] = b; }
  constexpr void Put(std::initializer_list<uint8_t> list) {
    for (uint8_t b : list)
      Put(b);
  }
  template <size_t M>
  constexpr void Put(const Block<M>& other) {
    for (size_t i = 0; i < other.size; ++i)
      Put(other.bytes[i]);
  }
  std::span<const uint8_t> View() const { return {bytes.data(), size}; }
};

struct Oid {
  std::array<uint16_t, 16> arcs{};
  size_t count = 0;

  constexpr Oid(std::initializer_list<uint16_t> list) {
    for (uint16_t arc : list)
      arcs[count++] = arc;
  }
};

// X.690: the arcs 1.3 as one byte 2B, each later arc in base 128, high bit set
// on all but its last byte (935 becomes 87 27).
constexpr Block<32> EncodeOid(const Oid& oid) {
  Block<32> out;
  out.Put(static_cast<uint8_t>(oid.arcs[0] * 40 + oid.arcs[1]));
  for (size_t i = 2; i < oid.count; ++i) {
    const uint16_t arc = oid.arcs[i];
    if (arc >= 16384)
      out.Put(static_cast<uint8_t>(0x80 | (arc >> 14)));
    if (arc >= 128)
      out.Put(static_cast<uint8_t>(0x80 | ((arc >> 7) & 0x7F)));
    out.Put(static_cast<uint8_t>(arc & 0x7F));
  }
  return out;
}

constexpr Block<32> OidValue(const Oid& oid) {
  const Block<32> content = EncodeOid(oid);
  Block<32> out;
  out.Put(0x06);
  out.Put(static_cast<uint8_t>(content.size));
  out.Put(content);
  return out;
}

// 30 L1 06 L2 <oid> <value>; every poll binding carries NULL (05 00).
template <size_t N>
constexpr void PutBinding(Block<N>& out, const Oid& name, const Block<32>& value) {
  const Block<32> oid = OidValue(name);
  out.Put(0x30);
  out.Put(static_cast<uint8_t>(oid.size + value.size));
  out.Put(oid);
  out.Put(value);
}

constexpr Block<32> NullValue() {
  Block<32> out;
  out.Put({0x05, 0x00});
  return out;
}

constexpr size_t kMaxPdu = 512;
using Pdu = Block<kMaxPdu>;

struct PduHeader {
  uint8_t tag;         // A0 GetRequest, A3 SetRequest
  uint8_t pduForm;     // length form of the PDU
  Block<8> requestId;  // the whole request-id INTEGER
  uint8_t errorIndex;
  uint8_t bindingsForm;  // length form of the variable-bindings SEQUENCE
};

constexpr Block<8> RequestId(std::initializer_list<uint8_t> value) {
  Block<8> out;
  out.Put(0x02);
  out.Put(static_cast<uint8_t>(value.size()));
  out.Put(value);
  return out;
}

template <size_t N>
constexpr Pdu MakePdu(const PduHeader& header, const Block<N>& bindings) {
  Block<kMaxPdu> body;
  body.Put(header.requestId);
  body.Put({0x02, 0x01, 0x00});
  body.Put({0x02, 0x01, header.errorIndex});
  body.Put(0x30);
  PutLength(body, bindings.size, header.bindingsForm);
  body.Put(bindings);
  Pdu pdu;
  pdu.Put(header.tag);
  PutLength(pdu, body.size, header.pduForm);
  pdu.Put(body);
  return pdu;
}

template <size_t M>
constexpr Pdu GetPdu(const PduHeader& header, const std::array<Oid, M>& names) {
  Block<kMaxPdu> bindings;
  for (const Oid& name : names)
    PutBinding(bindings, name, NullValue());
  return MakePdu(header, bindings);
}

// UPS MIB (RFC 1628) and enterprise 935 objects that the polls ask for.
constexpr Oid kSysName{1, 3, 6, 1, 2, 1, 1, 5, 0};
constexpr Oid kUpsEstimatedMinutesRemaining{1, 3, 6, 1, 2, 1, 33, 1, 2, 3, 0};

constexpr std::array<Oid, 12> kBindingsA{{
    {1, 3, 6, 1, 2, 1, 33, 1, 1, 2, 0},        // A1 upsIdentModel
    {1, 3, 6, 1, 2, 1, 33, 1, 2, 4, 0},        // A2 upsEstimatedChargeRemaining
    {1, 3, 6, 1, 2, 1, 33, 1, 2, 7, 0},        // A3 upsBatteryTemperature
    {1, 3, 6, 1, 2, 1, 33, 1, 3, 3, 1, 2, 1},  // A4 upsInputFrequency.1
    {1, 3, 6, 1, 2, 1, 33, 1, 3, 3, 1, 3, 1},  // A5 upsInputVoltage.1
    {1, 3, 6, 1, 2, 1, 33, 1, 4, 1, 0},        // A6 upsOutputSource
    {1, 3, 6, 1, 2, 1, 33, 1, 4, 2, 0},        // A7 upsOutputFrequency
    {1, 3, 6, 1, 2, 1, 33, 1, 4, 4, 1, 2, 1},  // A8 upsOutputVoltage.1
    {1, 3, 6, 1, 2, 1, 33, 1, 4, 4, 1, 5, 1},  // A9 upsOutputPercentLoad.1
    {1, 3, 6, 1, 2, 1, 33, 1, 6, 1, 0},        // A10 upsAlarmsPresent
    {1, 3, 6, 1, 2, 1, 33, 1, 9, 1, 0},        // A11 upsConfigInputVoltage
    {1, 3, 6, 1, 2, 1, 33, 1, 2, 1, 0},        // A12 upsBatteryStatus
}};

constexpr Oid Enterprise(uint16_t group, uint16_t column, uint16_t row) {
  return {1, 3, 6, 1, 4, 1, 935, 1, 1, 1, group, column, row, 0};
}

// A1..A11, B12 upsEstimatedMinutesRemaining, B13..B23 enterprise 9.1.1..9.1.11.
constexpr std::array<Oid, 23> BindingsB() {
  std::array<Oid, 23> out{
      kBindingsA[0],       kBindingsA[1],        kBindingsA[2],       kBindingsA[3],
      kBindingsA[4],       kBindingsA[5],        kBindingsA[6],       kBindingsA[7],
      kBindingsA[8],       kBindingsA[9],        kBindingsA[10],      kUpsEstimatedMinutesRemaining,
      Enterprise(9, 1, 1), Enterprise(9, 1, 2),  Enterprise(9, 1, 3), Enterprise(9, 1, 4),
      Enterprise(9, 1, 5), Enterprise(9, 1, 6),  Enterprise(9, 1, 7), Enterprise(9, 1, 8),
      Enterprise(9, 1, 9), Enterprise(9, 1, 10), Enterprise(9, 1, 11)};
  return out;
}

constexpr std::array<Oid, 9> kBindingsShortB{
    Enterprise(8, 2, 2), Enterprise(8, 2, 3), Enterprise(8, 2, 4),
    Enterprise(8, 3, 2), Enterprise(8, 3, 3), Enterprise(8, 3, 4),
    Enterprise(8, 3, 5), Enterprise(8, 3, 6), Enterprise(8, 3, 7)};

constexpr Pdu kProbePdu =
    GetPdu({0xA0, kShortForm, RequestId({0x67, 0x47, 0x70, 0x03}), 0x00, kShortForm},
           std::array<Oid, 1>{kSysName});
constexpr Pdu kShortPollAPdu =
    GetPdu({0xA0, kShortForm, RequestId({0x26, 0xC2, 0xD8, 0x8E}), 0x00, kShortForm},
           std::array<Oid, 1>{kUpsEstimatedMinutesRemaining});
constexpr Pdu kFullPollAPdu =
    GetPdu({0xA0, kOneByteForm, RequestId({0x04}), 0x01, kOneByteForm}, kBindingsA);
constexpr Pdu kFullPollBPdu =
    GetPdu({0xA0, kTwoByteForm, RequestId({0x04}), 0x01, kTwoByteForm}, BindingsB());
constexpr Pdu kShortPollBPdu = GetPdu(
    {0xA0, kTwoByteForm, RequestId({0x46, 0x19, 0x0C, 0x93}), 0x00, kTwoByteForm}, kBindingsShortB);

// Whole datagram less the message header of a 6-character community.
static_assert(kProbePdu.size == 43 - 13);
static_assert(kShortPollAPdu.size == 45 - 13);
static_assert(kFullPollAPdu.size == 229 - 14);
static_assert(kFullPollBPdu.size == 452 - 15);
static_assert(kShortPollBPdu.size == 215 - 15);

// 30 <length> 02 01 00 04 <length> <community> <pdu>
std::vector<uint8_t> Message(std::string_view community, uint8_t form,
                             std::span<const uint8_t> pdu) {
  struct Sink {
    std::vector<uint8_t>& bytes;
    void Put(uint8_t b) { bytes.push_back(b); }
  };
  Block<8> communityHeader;
  communityHeader.Put(0x04);
  PutLength(communityHeader, community.size(), kShortForm);
  const size_t content = 3 + communityHeader.size + community.size() + pdu.size();

  std::vector<uint8_t> out;
  out.reserve(content + 6);
  Sink sink{out};
  sink.Put(0x30);
  PutLength(sink, content, form);
  out.insert(out.end(), {0x02, 0x01, 0x00});
  out.insert(out.end(), communityHeader.bytes.begin(),
             communityHeader.bytes.begin() + static_cast<ptrdiff_t>(communityHeader.size));
  out.insert(out.end(), community.begin(), community.end());
  out.insert(out.end(), pdu.begin(), pdu.end());
  return out;
}

constexpr Pdu TestPdu(uint8_t test) {
  Block<32> value = OidValue({1, 3, 6, 1, 2, 1, 33, 1, 7, 7, test});
  Block<kMaxPdu> bindings;
  PutBinding(bindings, {1, 3, 6, 1, 2, 1, 33, 1, 7, 1, 0}, value);  // upsTestId.0
  return MakePdu({0xA3, kShortForm, RequestId({0x6E, 0x28, 0x4F, 0x9E}), 0x00, kShortForm},
                 bindings);
}

constexpr Pdu EnterprisePdu(uint8_t control, uint8_t requestIdLow) {
  Block<32> value;
  value.Put({0x02, 0x01, 0x02});
  Block<kMaxPdu> bindings;
  PutBinding(bindings, Enterprise(6, 2, control), value);
  return MakePdu({0xA3, kShortForm, RequestId({0x52, 0xFC, 0x74, requestIdLow}), 0x00, kShortForm},
                 bindings);
}

static_assert(TestPdu(3).size == 55 - 13);
static_assert(EnterprisePdu(11, 0x98).size == 50 - 13);

std::vector<uint8_t> AgentDatagram(std::initializer_list<uint8_t> body) {
  // Appended byte by byte: GCC 12 at -O3 warns falsely (-Warray-bounds)
  // about an insert of a braced list.
  std::vector<uint8_t> out{'Q', 'V', 'T'};
  out.reserve(out.size() + body.size() + 3);
  for (uint8_t b : body)
    out.push_back(b);
  for (uint8_t b : {'E', 'N', 'D'})
    out.push_back(b);
  return out;
}

// Which argument values a row of the command table stands for.
enum class ArgumentMatch : uint8_t { kAny, kZero, kNonZero, kOne, kTwo };

struct CommandRow {
  uint8_t code;
  ArgumentMatch argument;
  bool enterprise;        // enterprise template, else test template
  uint8_t test;           // t of the test template
  uint8_t control;        // k of the enterprise template
  uint8_t requestIdLow;   // r of the enterprise template
  uint8_t agentCode;      // 0: no agent form
  uint8_t agentArgument;  // 0: the agent datagram has no argument byte
};

constexpr std::array<CommandRow, 15> kCommands{{
    {5, ArgumentMatch::kAny, false, 3, 0, 0, 0x01, 0},
    {6, ArgumentMatch::kAny, false, 5, 0, 0, 0, 0},
    {7, ArgumentMatch::kAny, false, 5, 0, 0, 0x07, 0},
    {8, ArgumentMatch::kAny, false, 2, 0, 0, 0x0A, 0},
    {9, ArgumentMatch::kZero, true, 0, 11, 0x98, 0x0C, 0x01},
    {9, ArgumentMatch::kNonZero, true, 0, 12, 0x9D, 0x0C, 0x02},
    {10, ArgumentMatch::kZero, true, 0, 13, 0x86, 0x0D, 0x01},
    {10, ArgumentMatch::kOne, true, 0, 14, 0x90, 0x0C, 0x02},
    {10, ArgumentMatch::kTwo, true, 0, 15, 0x8B, 0x0C, 0x03},
    {11, ArgumentMatch::kZero, true, 0, 16, 0x7C, 0, 0},
    {11, ArgumentMatch::kNonZero, true, 0, 17, 0x77, 0, 0},
    {12, ArgumentMatch::kZero, true, 0, 7, 0xB0, 0x02, 0x02},
    {12, ArgumentMatch::kNonZero, true, 0, 8, 0xA6, 0x02, 0x01},
    {13, ArgumentMatch::kZero, true, 0, 9, 0xB5, 0x02, 0x04},
    {13, ArgumentMatch::kNonZero, true, 0, 10, 0xAB, 0x02, 0x03},
}};

bool Matches(ArgumentMatch match, uint8_t argument) {
  switch (match) {
    case ArgumentMatch::kAny:
      return true;
    case ArgumentMatch::kZero:
      return argument == 0;
    case ArgumentMatch::kNonZero:
      return argument != 0;
    case ArgumentMatch::kOne:
      return argument == 1;
    case ArgumentMatch::kTwo:
      return argument == 2;
  }
  return false;
}

}  // namespace

std::vector<uint8_t> SystemNameProbe(std::string_view community) {
  return Message(community, kShortForm, kProbePdu.View());
}

std::vector<uint8_t> ShortPollA(std::string_view community) {
  return Message(community, kShortForm, kShortPollAPdu.View());
}

std::vector<uint8_t> FullPollA(std::string_view community) {
  return Message(community, kOneByteForm, kFullPollAPdu.View());
}

std::vector<uint8_t> FullPollB(std::string_view community) {
  return Message(community, kTwoByteForm, kFullPollBPdu.View());
}

std::vector<uint8_t> ShortPollB(std::string_view community) {
  return Message(community, kTwoByteForm, kShortPollBPdu.View());
}

std::vector<uint8_t> AgentPoll() {
  return AgentDatagram({'G', 0x01});
}

std::optional<Datagram> ChoosePoll(DeviceRecord& record, uint8_t visitCount,
                                   std::string_view community) {
  const bool evenVisit = (visitCount & 1) == 0;
  switch (record.DeviceKind) {
    case kKindUnidentified:
      if (evenVisit)
        return Datagram{SystemNameProbe(community), kSnmpPort};
      return Datagram{AgentPoll(), kAgentPort};
    case kKindVantrox:
      ++record.PollCount;
      return Datagram{record.PollCount % 5 != 0 ? FullPollA(community) : ShortPollA(community),
                      kSnmpPort};
    case kKindSAgent:
      ++record.PollCount;
      return Datagram{record.PollCount % 5 != 0 ? FullPollB(community) : ShortPollB(community),
                      kSnmpPort};
    case kKindAgent:
      return Datagram{AgentPoll(), kAgentPort};
    default:
      return std::nullopt;
  }
}

std::optional<Datagram> TrapPoll(const DeviceRecord& record, std::string_view community) {
  switch (record.DeviceKind) {
    case kKindUnidentified:
      return Datagram{SystemNameProbe(community), kSnmpPort};
    case kKindVantrox:
      return Datagram{FullPollA(community), kSnmpPort};
    case kKindSAgent:
      return Datagram{FullPollB(community), kSnmpPort};
    case kKindAgent:
      return Datagram{AgentPoll(), kAgentPort};
    default:
      return std::nullopt;
  }
}

std::optional<Datagram> RemoteCommand(uint8_t code, uint8_t argument, uint8_t kind,
                                      std::string_view community) {
  const auto row = std::find_if(kCommands.begin(), kCommands.end(), [&](const CommandRow& r) {
    return r.code == code && Matches(r.argument, argument);
  });
  if (row == kCommands.end())
    return std::nullopt;

  if (kind == kKindVantrox || kind == kKindSAgent) {
    const Pdu pdu =
        row->enterprise ? EnterprisePdu(row->control, row->requestIdLow) : TestPdu(row->test);
    return Datagram{Message(community, kShortForm, pdu.View()), kSnmpPort};
  }
  if (kind == kKindAgent && row->agentCode != 0) {
    if (row->agentArgument == 0)
      return Datagram{AgentDatagram({'S', row->agentCode}), kAgentPort};
    return Datagram{AgentDatagram({'S', row->agentCode, row->agentArgument}), kAgentPort};
  }
  return std::nullopt;
}

}  // namespace korval::kernel
