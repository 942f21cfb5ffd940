// The decoder against tables of datagrams: each case gives the device list,
// the record before, one datagram and the changes it must make. Every record
// of the table is compared afterwards, so a write to the wrong device or to a
// field the rule does not name fails as well. SNMP replies are built with a
// small BER writer; real snmpd replies come from the fixtures.
#include "kernel/decoder.h"

#include "tests/kernel/fixtures/hex_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace korval::kernel {
namespace {

using Bytes = std::vector<uint8_t>;

// Device list in memory. A line's position is also the index of its record in the table, so a
// sender appended behind kOther gets record 1. The lines are public so that a test can compare the
// whole list afterwards.
class FakeDirectory final : public DeviceDirectory {
 public:
  explicit FakeDirectory(std::vector<std::string> initial) : lines(std::move(initial)) {}

  int FindDevice(std::string_view address) const override {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (std::equal(lines[i].begin(), lines[i].end(), address.begin(), address.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  size_t DeviceCount() const override { return lines.size(); }
  // No limit is kept here. If the decoder added a sender to a full list, it would show up as an
  // extra line in the comparison at the end of RunCases.
  void AddDevice(const std::string& address) override { lines.push_back(address); }

  std::vector<std::string> lines;
};

// --- a small BER writer -------------------------------------------------------

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Picks the shortest BER length form: one byte below 128, 81 nn up to 255, 82 hi lo above. A
// content of 300 bytes gets 82 01 2C. Two length bytes are the most it writes, so content must
// stay below 65536 bytes.
Bytes Tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n < 128) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 256) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Takes the content bytes as given, without making them minimal, so a case can spell out the exact
// bytes the decoder sees.
Bytes Integer(const Bytes& valueBytes) {
  return Tlv(0x02, valueBytes);
}

// Smallest two's complement form, as agents send it: 128 is 00 80.
Bytes Int(int64_t v) {
  Bytes out;
  // The low byte goes in first and each higher one in front of it. The body runs at least once, so
  // 0 becomes a single 00. A negative value shifts down to -1, not 0, which is why both end the
  // loop.
  do {
    out.insert(out.begin(), static_cast<uint8_t>(v & 0xFF));
    v >>= 8;
  } while (v != 0 && v != -1);
  // The top bit of the first byte is the sign. 200 gives C8, which would read as negative, so it
  // becomes 00 C8. In the same way -129 gives 7F and needs FF in front, while -1 is already FF.
  if (v == 0 && (out.front() & 0x80))
    out.insert(out.begin(), 0x00);
  if (v == -1 && !(out.front() & 0x80))
    out.insert(out.begin(), 0xFF);
  return Integer(out);
}

Bytes Str(std::string_view s) {
  return Tlv(0x04, Bytes(s.begin(), s.end()));
}
Bytes Null() {
  return {0x05, 0x00};
}

// The first two arcs share one byte, so 1.3 becomes 43, and at least two arcs must be given. Later
// arcs are written in groups of seven bits, highest first, with the top bit set on each byte but
// the last: 935 is 7 * 128 + 39 and becomes 87 27.
Bytes Oid(std::initializer_list<uint32_t> arcs) {
  const std::vector<uint32_t> a(arcs);
  Bytes content{static_cast<uint8_t>(a[0] * 40 + a[1])};
  for (size_t i = 2; i < a.size(); ++i) {
    Bytes arc{static_cast<uint8_t>(a[i] & 0x7F)};
    for (uint32_t rest = a[i] >> 7; rest != 0; rest >>= 7) {
      arc.insert(arc.begin(), static_cast<uint8_t>(0x80 | (rest & 0x7F)));
    }
    content.insert(content.end(), arc.begin(), arc.end());
  }
  return Tlv(0x06, content);
}

Bytes Bind(const Bytes& oid, const Bytes& value) {
  return Tlv(0x30, Cat({oid, value}));
}

// UPS MIB objects below 1.3.6.1.2.1.33.1: scalars with instance 0, and
// table columns of row 1.
Bytes Ups(uint32_t group, uint32_t object) {
  return Oid({1, 3, 6, 1, 2, 1, 33, 1, group, object, 0});
}
Bytes Column(uint32_t group, uint32_t table, uint32_t column) {
  return Oid({1, 3, 6, 1, 2, 1, 33, 1, group, table, 1, column, 1});
}
// Enterprise objects end in instance 0 after group, column and row. Ent(9, 1, 4) to Ent(9, 1, 11)
// are the objects behind EntAlarm[0] to EntAlarm[7].
Bytes Ent(uint32_t group, uint32_t column, uint32_t row) {
  return Oid({1, 3, 6, 1, 4, 1, 935, 1, 1, 1, group, column, row, 0});
}

// These hold the encoded identifier with its tag and length, ready to be joined to a value by
// Bind.
const Bytes kBatteryStatus = Ups(2, 1);
const Bytes kMinutesRemaining = Ups(2, 3);
const Bytes kCharge = Ups(2, 4);
const Bytes kTemperature = Ups(2, 7);
const Bytes kInputFrequency = Column(3, 3, 2);
const Bytes kInputVoltage = Column(3, 3, 3);
const Bytes kOutputSource = Ups(4, 1);
const Bytes kOutputFrequency = Ups(4, 2);
const Bytes kOutputVoltage = Column(4, 4, 2);
const Bytes kOutputLoad = Column(4, 4, 5);
const Bytes kAlarmsPresent = Ups(6, 1);
const Bytes kSysName = Oid({1, 3, 6, 1, 2, 1, 1, 5, 0});
const Bytes kSysDescr = Oid({1, 3, 6, 1, 2, 1, 1, 1, 0});

// Cases fill this by position, as in {nulls, "public", 2}, so the order of the members must not
// change.
struct Response {
  std::vector<Bytes> bindings;
  std::string community = "public";
  int errorStatus = 0;
  uint8_t pduTag = 0xA2;  // GetResponse
};

// Builds version, community and PDU in that order; version 0 is SNMPv1. The PDU holds request id
// 4, error-status, error-index and the list of bindings. The error-index points at the first
// binding whenever an error status is set and is 0 otherwise.
Bytes Message(const Response& r) {
  Bytes list;
  for (const Bytes& b : r.bindings)
    list.insert(list.end(), b.begin(), b.end());
  const Bytes pdu =
      Tlv(r.pduTag, Cat({Int(4), Int(r.errorStatus), Int(r.errorStatus ? 1 : 0), Tlv(0x30, list)}));
  return Tlv(0x30, Cat({Int(0), Str(r.community), pdu}));
}

// A full reply: the bindings behind a sysDescr that pads the message to
// exactly size bytes, or to just above 200 when no size is given.
Bytes Full(Response r, size_t size = 0) {
  // The empty entry reserves slot 0 for the padding, so the loop can replace it on each try while
  // the caller's bindings stay behind it.
  r.bindings.insert(r.bindings.begin(), Bytes{});
  // The size is found by trial because the nested length fields grow as well. When one of them
  // passes 127 or 255, one more pad byte adds two bytes to the message, so a few sizes cannot be
  // reached and end in the failure below.
  for (size_t pad = 0; pad < 4000; ++pad) {
    r.bindings[0] = Bind(kSysDescr, Str(std::string(pad, 'M')));
    Bytes m = Message(r);
    if (size == 0 ? m.size() > 200 : m.size() == size)
      return m;
  }
  ADD_FAILURE() << "no reply of " << size << " bytes";
  return {};
}

// A short reply of exactly size bytes, padded through the community.
Bytes Short(Response r, size_t size) {
  // Padding through the community leaves the binding list as the caller gave it, so the decoder
  // sees no additional object. With a one-byte minutes value the message has 37 bytes plus the
  // padding, so 41 bytes take a community of four characters.
  for (size_t pad = 0; pad < 200; ++pad) {
    r.community = std::string(pad, 'c');
    Bytes m = Message(r);
    if (m.size() == size)
      return m;
  }
  ADD_FAILURE() << "no short reply of " << size << " bytes";
  return {};
}

// --- agent datagrams ----------------------------------------------------------

Bytes Agent(std::initializer_list<std::pair<size_t, uint8_t>> changes = {}) {
  // 30 bytes: the head, zeros, "END" (filled in place; a resize of the braced
  // head makes GCC 12 at -O3 warn falsely with -Warray-bounds).
  constexpr uint8_t kHead[] = {'Q',  'V',  'T',  'R', 0x01, 0x00, 0xE6, 0x00,
                               0xE7, 0x04, 0xB0, 35,  97,   50,   49,   28};
  // Numbers of two bytes are sent high byte first: bytes 5 and 6 are 00 E6, which is 230, and
  // bytes 9 and 10 are 04 B0, which is 1200. Load, charge, the two frequencies and temperature
  // follow in bytes 11 to 15, and the flags start at 16.
  Bytes b(30, 0);
  for (size_t i = 0; i < std::size(kHead); ++i)
    b[i] = kHead[i];
  b[27] = 'E';
  b[28] = 'N';
  b[29] = 'D';
  // Changes are applied last, so they can also overwrite the head or the trailer. at() throws on
  // an offset beyond the 30 bytes instead of writing past them.
  for (auto [at, value] : changes)
    b.at(at) = value;
  return b;
}

// The record that an unchanged Agent() must produce. The flags are set to 0 explicitly, because a
// status reply has to clear what an earlier one left. BypassActive, the enterprise fields and
// LastReply are left out: a status reply does not write the first two, and stamping is added
// through Fresh.
void AgentBase(DeviceRecord& r) {
  r.InputVoltage = 230;
  r.OutputVoltage = 231;
  r.RuntimeRemaining = 1200;
  r.OutputLoad = 35;
  r.BatteryCapacity = 97;
  r.InputFrequency = 50;
  r.OutputFrequency = 49;
  r.BatteryTemperature = 28;
  r.BoostBuck = r.OutputMode = r.OnBattery = r.BatteryLow = 0;
  r.AgentAlarmA = r.AgentAlarmB = r.BatteryDepleted = r.UpsFault = 0;
  r.AgentCondition = 0;
  r.AgentLatch = 0;
  r.DeviceKind = kKindAgent;
}

// --- the case runner ----------------------------------------------------------

const ReplyTime kNow{45292.75, SteadyTime(std::chrono::seconds(1000))};
const std::string kUps = "127.0.4.10";
const std::string kOther = "127.0.4.11";

// Marks the record as stamped by this datagram. ExpectTable also takes it as the sign that
// lastReplySteady must be set, so a case states both expectations with this one call.
void Fresh(DeviceRecord& r) {
  r.LastReply = kNow.local;
}

std::vector<std::string> FullList() {
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i)
    out.push_back("127.0.4." + std::to_string(100 + i));
  return out;
}

using Edit = std::function<void(DeviceRecord&)>;

// One row of a test table. Many rows are filled by position, with expect before before, and
// designated initializers need the declared order too, so a new field belongs at the end.
struct Case {
  std::string name;
  Bytes datagram;
  Edit expect = {};  // the changes to the record at index; none when empty
  Edit before = {};  // the record at index before the datagram
  std::vector<std::string> listed = {kUps};
  std::string sender = kUps;
  // The record that before and expect edit. It is 1 where an unlisted sender is appended behind
  // kOther; the other records must stay as they were.
  size_t index = 0;
  std::vector<std::string> listedAfter = {};  // empty: the list stays as it was
};

// clang-format off
#define KORVAL_RECORD_FIELDS(X) \
  X(InputVoltage) \
  X(OutputVoltage) \
  X(RuntimeRemaining) \
  X(OutputLoad) \
  X(BatteryCapacity) \
  X(InputFrequency) \
  X(OutputFrequency) \
  X(BatteryTemperature) \
  X(BoostBuck) \
  X(OutputMode) \
  X(BypassActive) \
  X(OnBattery) \
  X(BatteryLow) \
  X(AgentAlarmA) \
  X(AgentAlarmB) \
  X(BatteryDepleted) \
  X(UpsFault) \
  X(AgentLatch) \
  X(AgentCondition) \
  X(DeviceKind) \
  X(BatteryDate) \
  X(LastReply) \
  X(EntValue1) \
  X(EntValue2) \
  X(EntValue3) \
  X(EntValue4) \
  X(EntValue5) \
  X(EntValue6) \
  X(EntByte1) \
  X(EntByte2) \
  X(EntByte3) \
  X(EntStatus1) \
  X(EntStatus2) \
  X(EntStatusCount) \
  X(LinkLost) \
  X(PollCount) \
  X(OutputOff)
// clang-format on

void ExpectSameRecord(const DeviceRecord& expected, const DeviceRecord& actual) {
// The unary plus turns byte fields into int, so a failure prints a number and not a character. A
// field missing from KORVAL_RECORD_FIELDS is not compared, so new record fields have to be added
// there.
#define KORVAL_CHECK_FIELD(f) EXPECT_EQ(+expected.f, +actual.f) << #f;
  KORVAL_RECORD_FIELDS(KORVAL_CHECK_FIELD)
#undef KORVAL_CHECK_FIELD
  for (size_t i = 0; i < expected.EntAlarm.size(); ++i) {
    // The label shows the object's column, not the array index: EntAlarm[0] is printed as
    // EntAlarm4 and EntAlarm[7] as EntAlarm11, matching the numbers passed to Ent.
    EXPECT_EQ(+expected.EntAlarm[i], +actual.EntAlarm[i]) << "EntAlarm" << i + 4;
  }
}

// Decodes datagrams in turn into one table; expectations apply to the same table.
class Decoding {
 public:
  explicit Decoding(std::vector<std::string> listed) : devices(std::move(listed)) {}

  // The time is kNow for each datagram, so a stamp can be told from an untouched record but not
  // from an earlier stamp in the same Decoding.
  void Decode(const Bytes& datagram, const std::string& sender) {
    DecodeReply(datagram, sender, kNow, table, devices);
  }
  void ExpectTable(const DeviceTable& expected) const {
    for (size_t i = 0; i < kMaxDevices; ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      ExpectSameRecord(expected.records[i], table.records[i]);
      // LastReply and lastReplySteady have to move together. A record expected without the stamp
      // must have no steady time at all, so a decoder that sets just one of the two fails here.
      const bool stamped = expected.records[i].LastReply == kNow.local;
      EXPECT_EQ(table.lastReplySteady[i], stamped ? std::optional(kNow.steady) : std::nullopt);
    }
  }

  FakeDirectory devices;
  DeviceTable table;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoding decoding(c.listed);
    if (c.before)
      c.before(decoding.table.records[c.index]);
    // The copy is taken after before and ahead of the datagram. Whatever expect does not name must
    // therefore keep its earlier value, in this record and in the rest of the table.
    DeviceTable expected = decoding.table;
    if (c.expect)
      c.expect(expected.records[c.index]);
    decoding.Decode(c.datagram, c.sender);
    decoding.ExpectTable(expected);
    EXPECT_EQ(decoding.devices.lines, c.listedAfter.empty() ? c.listed : c.listedAfter);
  }
}

// The path comes from __FILE__, so the source tree must be reachable from where the test runs. A
// missing file is recorded as a failure, but the read is still tried.
Bytes ReadFixture(const std::string& name) {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "fixtures" / name;
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
  return testing::ReadHexFixture(path.string());
}

// --- agent protocol -----------------------------------------------------------

TEST(DecodeReply, AgentDatagrams) {
  // The fourth byte is S where a status reply has R, so this is agent traffic of another kind: it
  // proves that a listed device is alive but carries no values.
  const Bytes command{'Q', 'V', 'T', 'S', 0x01, 'E', 'N', 'D'};
  Bytes longer = Agent();
  longer.push_back(0);
  RunCases({
      {.name = "status reply fills the record; bypass and enterprise fields stay",
       .datagram = Agent(),
       .expect = [](DeviceRecord& r) { AgentBase(r), Fresh(r); },
       .before = [](DeviceRecord& r) { r.BypassActive = 1, r.EntValue1 = 7, r.EntAlarm[3] = 2; }},
      {.name = "unlisted sender is added, filled, but not stamped until its next datagram",
       .datagram = Agent(),
       .expect = AgentBase,
       .listed = {kOther},
       .index = 1,
       .listedAfter = {kOther, kUps}},
      {.name = "unlisted sender while the list is full changes nothing",
       .datagram = Agent(),
       .listed = FullList()},
      {.name = "flags are copied as sent; temperature above 80 is 0; charge is not limited",
       .datagram = Agent({{12, 120},
                          {15, 81},
                          {16, 1},
                          {17, 2},
                          {18, 1},
                          {19, 1},
                          {20, 7},
                          {21, 1},
                          {22, 1},
                          {23, 1},
                          {24, 1},
                          {25, 1}}),
       .expect =
           [](DeviceRecord& r) {
             AgentBase(r), Fresh(r);
             r.BatteryCapacity = 120, r.BatteryTemperature = 0, r.BoostBuck = 1;
             r.OutputMode = 2, r.OnBattery = 1, r.BatteryLow = 1, r.AgentAlarmA = 7;
             r.AgentAlarmB = 1, r.BatteryDepleted = 1, r.UpsFault = 1, r.AgentCondition = 1;
             // Byte 25 equal to 1 raises a latch that is 0 to 3. The later case that starts from 9
             // shows that a latch already set is not written again.
             r.AgentLatch = 3;
           }},
      {.name = "condition byte other than 1 gives 0; latch byte not 1 clears the latch",
       .datagram = Agent({{24, 2}, {25, 2}}),
       .expect = [](DeviceRecord& r) { AgentBase(r), Fresh(r); },
       .before = [](DeviceRecord& r) { r.AgentCondition = 1, r.AgentLatch = 3; }},
      {.name = "a set latch stays as it was",
       .datagram = Agent({{25, 1}}),
       .expect = [](DeviceRecord& r) { AgentBase(r), Fresh(r), r.AgentLatch = 9; },
       .before = [](DeviceRecord& r) { r.AgentLatch = 9; }},
      {.name = "another agent datagram only refreshes LastReply",
       .datagram = command,
       .expect = Fresh,
       .before = [](DeviceRecord& r) { r.InputVoltage = 5; }},
      {.name = "31-byte status reply only refreshes LastReply",
       .datagram = longer,
       .expect = Fresh},
      {.name = "wrong reply code byte", .datagram = Agent({{4, 2}}), .expect = Fresh},
      {.name = "wrong trailer", .datagram = Agent({{29, 'X'}}), .expect = Fresh},
      {.name = "agent datagram of another kind from an unlisted sender is not learned",
       .datagram = command,
       .listed = {kOther}},
  });
}

// --- identification -----------------------------------------------------------

TEST(DecodeReply, IdentificationBySystemName) {
  // The reply holds sysName and nothing else. With "KX-1 vantrox" it has 52 bytes, which is within
  // the range of short replies, yet without a UPS MIB object it is not stamped. That is why no
  // case here expects Fresh, and only DeviceKind changes.
  const auto probeReply = [](std::string_view name) {
    return Message({{Bind(kSysName, Str(name))}});
  };
  Bytes notSnmp = probeReply("KX vantrox");
  // Only the outer tag changes, from 30 to 31, so the name is still in the datagram and the
  // message must be refused for its first byte alone.
  notSnmp[0] = 0x31;
  RunCases({
      {.name = "vantrox",
       .datagram = probeReply("KX-1 vantrox"),
       .expect = [](DeviceRecord& r) { r.DeviceKind = kKindVantrox; }},
      {.name = "S Agent",
       .datagram = probeReply("KX-1 S Agent"),
       .expect = [](DeviceRecord& r) { r.DeviceKind = kKindSAgent; }},
      {.name = "S Agent and one more byte",
       .datagram = probeReply("KX-1 S Agent\r"),
       .expect = [](DeviceRecord& r) { r.DeviceKind = kKindSAgent; }},
      {.name = "S Agent and two more bytes", .datagram = probeReply("KX-1 S Agent\r\n")},
      {.name = "a known kind is replaced",
       .datagram = probeReply("vantrox"),
       .expect = [](DeviceRecord& r) { r.DeviceKind = kKindVantrox; },
       .before = [](DeviceRecord& r) { r.DeviceKind = kKindSAgent; }},
      {.name = "unlisted sender is learned with its kind but not stamped",
       .datagram = probeReply("KX-1 vantrox"),
       .expect = [](DeviceRecord& r) { r.DeviceKind = kKindVantrox; },
       .listed = {kOther},
       .index = 1,
       .listedAfter = {kOther, kUps}},
      {.name = "unlisted sender while the list is full",
       .datagram = probeReply("vantrox"),
       .listed = FullList()},
      {.name = "not an SNMP message", .datagram = notSnmp},
      {.name = "real snmpd reply to the probe",
       .datagram = ReadFixture("snmpd_probe.hex"),
       .expect = [](DeviceRecord& r) { r.DeviceKind = kKindSAgent; }},
      {.name = "one byte", .datagram = {0x30}},
      {.name = "empty datagram", .datagram = {}},
  });
}

// --- full SNMP replies --------------------------------------------------------

TEST(DecodeReply, FullReplyObjects) {
  const auto full = [](std::vector<Bytes> bindings) { return Full({bindings}); };
  // A full reply from a listed or newly learned sender stamps the record and clears AgentCondition
  // whatever objects it holds. Adding both here leaves each case with just the field it is about.
  // The edit is captured by value because the returned function outlives this call.
  const auto set = [](Edit edit) {
    return [edit](DeviceRecord& r) { edit(r), Fresh(r), r.AgentCondition = 0; };
  };
  // Pairs of cases fix each limit from both sides: voltage 600 stays and 601 becomes 60, frequency
  // 100 stays and 105 becomes 10. Halves go to the even number, so 10.5 gives 10 and 11.5 gives
  // 12. Minutes become seconds in 16 bits: 1280 * 60 is 76800 and is kept as 11264. The fault
  // cases list alarm and voltage in either order, so the fault must be decided after both have
  // been read.
  RunCases({
      {"input voltage 2301 in tenths", full({Bind(kInputVoltage, Int(2301))}),
       set([](DeviceRecord& r) { r.InputVoltage = 230; })},
      {"input voltage 600 stays", full({Bind(kInputVoltage, Int(600))}),
       set([](DeviceRecord& r) { r.InputVoltage = 600; })},
      {"input voltage 601 is divided", full({Bind(kInputVoltage, Int(601))}),
       set([](DeviceRecord& r) { r.InputVoltage = 60; })},
      {"output voltage 2301", full({Bind(kOutputVoltage, Int(2301))}),
       set([](DeviceRecord& r) { r.OutputVoltage = 230; })},
      {"a NULL value leaves the field", full({Bind(kInputVoltage, Null())}),
       set([](DeviceRecord&) {}), [](DeviceRecord& r) { r.InputVoltage = 199; }},
      {"a value of another type is no match", full({Bind(kInputVoltage, Str("230"))}),
       set([](DeviceRecord&) {}), [](DeviceRecord& r) { r.InputVoltage = 199; }},
      {"input frequency 500", full({Bind(kInputFrequency, Int(500))}),
       set([](DeviceRecord& r) { r.InputFrequency = 50; })},
      {"input frequency 100 stays", full({Bind(kInputFrequency, Int(100))}),
       set([](DeviceRecord& r) { r.InputFrequency = 100; })},
      {"input frequency 105 rounds to even 10", full({Bind(kInputFrequency, Int(105))}),
       set([](DeviceRecord& r) { r.InputFrequency = 10; })},
      {"input frequency 115 rounds to even 12", full({Bind(kInputFrequency, Int(115))}),
       set([](DeviceRecord& r) { r.InputFrequency = 12; })},
      {"output frequency 499", full({Bind(kOutputFrequency, Int(499))}),
       set([](DeviceRecord& r) { r.OutputFrequency = 50; })},
      {"output frequency 60", full({Bind(kOutputFrequency, Int(60))}),
       set([](DeviceRecord& r) { r.OutputFrequency = 60; })},
      {"charge 99 is 100", full({Bind(kCharge, Int(99))}),
       set([](DeviceRecord& r) { r.BatteryCapacity = 100; })},
      {"charge 98 stays", full({Bind(kCharge, Int(98))}),
       set([](DeviceRecord& r) { r.BatteryCapacity = 98; })},
      {"charge 00 80 is its first byte", full({Bind(kCharge, Integer({0x00, 0x80}))}),
       set([](DeviceRecord& r) { r.BatteryCapacity = 0; }),
       [](DeviceRecord& r) { r.BatteryCapacity = 50; }},
      {"temperature 80", full({Bind(kTemperature, Int(80))}),
       set([](DeviceRecord& r) { r.BatteryTemperature = 80; })},
      {"temperature 81 is 0", full({Bind(kTemperature, Int(81))}),
       set([](DeviceRecord& r) { r.BatteryTemperature = 0; }),
       [](DeviceRecord& r) { r.BatteryTemperature = 30; }},
      {"negative temperature is 0", full({Bind(kTemperature, Int(-1))}),
       set([](DeviceRecord& r) { r.BatteryTemperature = 0; }),
       [](DeviceRecord& r) { r.BatteryTemperature = 30; }},
      {"load", full({Bind(kOutputLoad, Int(42))}), set([](DeviceRecord& r) { r.OutputLoad = 42; })},
      {"minutes remaining", full({Bind(kMinutesRemaining, Int(37))}),
       set([](DeviceRecord& r) { r.RuntimeRemaining = 2220; })},
      {"two-byte minutes remaining are kept to 16 bits", full({Bind(kMinutesRemaining, Int(1280))}),
       set([](DeviceRecord& r) { r.RuntimeRemaining = static_cast<uint16_t>(1280 * 60); })},
      {"output source battery", full({Bind(kOutputSource, Int(5))}),
       set([](DeviceRecord& r) { r.OnBattery = 1; })},
      {"output source booster", full({Bind(kOutputSource, Int(6))}),
       set([](DeviceRecord& r) { r.OutputMode = 2, r.BoostBuck = 1; })},
      {"output source reducer", full({Bind(kOutputSource, Int(7))}),
       set([](DeviceRecord& r) { r.OutputMode = 3, r.BoostBuck = 1; })},
      {"battery low", full({Bind(kBatteryStatus, Int(3))}),
       set([](DeviceRecord& r) { r.BatteryLow = 1; })},
      {"alarm with output voltage 80 is no fault",
       full({Bind(kAlarmsPresent, Int(1)), Bind(kOutputVoltage, Int(80))}),
       set([](DeviceRecord& r) { r.OutputVoltage = 80; })},
      {"alarm with output voltage 81 is a fault",
       full({Bind(kAlarmsPresent, Int(1)), Bind(kOutputVoltage, Int(81))}),
       set([](DeviceRecord& r) { r.OutputVoltage = 81, r.UpsFault = 1; })},
      {"alarm count is read whatever its type",
       full({Bind(kOutputVoltage, Int(81)), Bind(kAlarmsPresent, Str("\x01"))}),
       set([](DeviceRecord& r) { r.OutputVoltage = 81, r.UpsFault = 1; })},
      {"two alarms are no fault",
       full({Bind(kAlarmsPresent, Int(2)), Bind(kOutputVoltage, Int(81))}),
       set([](DeviceRecord& r) { r.OutputVoltage = 81; })},
      {"alarm on bypass is no fault",
       full({Bind(kAlarmsPresent, Int(1)), Bind(kOutputVoltage, Int(81)),
             Bind(kOutputSource, Int(4))}),
       set([](DeviceRecord& r) { r.OutputVoltage = 81, r.OutputMode = 1, r.BypassActive = 1; })},
      {"alarm with battery depleted is no fault",
       full({Bind(kAlarmsPresent, Int(1)), Bind(kOutputVoltage, Int(81)),
             Bind(kBatteryStatus, Int(4))}),
       set([](DeviceRecord& r) { r.OutputVoltage = 81, r.BatteryDepleted = 1; })},
      {"a reply without source, alarms or battery status clears what depends on them",
       full({Bind(kInputVoltage, Int(230))}), set([](DeviceRecord& r) {
         // Each of these zeros has a nonzero start value in before, so the case fails if one of
         // the flags survives the reply.
         r.InputVoltage = 230, r.OnBattery = 0, r.BoostBuck = 0, r.OutputMode = 0;
         r.BypassActive = 0, r.UpsFault = 0, r.BatteryLow = 0, r.BatteryDepleted = 0;
       }),
       [](DeviceRecord& r) {
         // OutputVoltage and DeviceKind are set here but not named in the expected changes: the
         // reply does not mention them, so they must keep their values.
         r.OnBattery = 1, r.BoostBuck = 1, r.OutputMode = 2, r.BypassActive = 1;
         r.UpsFault = 1, r.BatteryLow = 1, r.BatteryDepleted = 1, r.OutputVoltage = 230;
         r.AgentCondition = 1, r.DeviceKind = kKindSAgent;
       }},
      {"a reply with enterprise objects only keeps the derived flags",
       full({Bind(Ent(8, 2, 2), Int(2305))}), set([](DeviceRecord& r) { r.EntValue1 = 230; }),
       [](DeviceRecord& r) { r.OnBattery = 1, r.UpsFault = 1, r.BatteryLow = 1; }},
      {"enterprise group 8",
       full({Bind(Ent(8, 2, 2), Int(2305)), Bind(Ent(8, 2, 3), Int(2315)),
             Bind(Ent(8, 2, 4), Int(7)), Bind(Ent(8, 3, 2), Int(5)), Bind(Ent(8, 3, 3), Int(15)),
             Bind(Ent(8, 3, 4), Int(65535)), Bind(Ent(8, 3, 5), Int(7)),
             Bind(Ent(8, 3, 6), Int(300)), Bind(Ent(8, 3, 7), Int(200))}),
       set([](DeviceRecord& r) {
         // Tenths are rounded half to even: 2305 gives 230, 2315 gives 232, 5 gives 0 and 15 gives
         // 2, while 7 goes up to 1.
         r.EntValue1 = 230, r.EntValue2 = 232, r.EntValue3 = 1, r.EntValue4 = 0, r.EntValue5 = 2;
         // The byte fields take the low byte: 300 is 01 2C and gives 2C, and 200 is sent as 00 C8
         // and gives 200. This differs from the battery charge, which takes the first byte. 65535
         // is sent as 00 FF FF, one byte too long for EntValue6, so the 9 from before stays.
         r.EntByte1 = 7, r.EntByte2 = 0x2C, r.EntByte3 = 200;  // EntValue6: 3 bytes, no change
       }),
       [](DeviceRecord& r) { r.EntValue4 = 9, r.EntValue6 = 9; }},
      {"enterprise group 9.1",
       full({Bind(Ent(9, 1, 1), Int(3005)), Bind(Ent(9, 1, 2), Int(300)),
             Bind(Ent(9, 1, 4), Int(1)), Bind(Ent(9, 1, 11), Int(2))}),
       set([](DeviceRecord& r) {
         // Both fields end as 2C in different ways. 3005 is divided to 300.5, rounded to 300 and
         // cut to one byte; 300 is cut without being divided.
         r.EntStatus1 = static_cast<uint8_t>(300), r.EntStatus2 = 0x2C;
         r.EntAlarm[0] = 1, r.EntAlarm[7] = 2;
       })},
      {"an unlisted sender is learned and decoded",
       full({Bind(kInputVoltage, Int(2301))}),
       set([](DeviceRecord& r) { r.InputVoltage = 230; }),
       {},
       {kOther},
       kUps,
       1,
       {kOther, kUps}},
      {"an unlisted sender while the list is full",
       full({Bind(kInputVoltage, Int(2301))}),
       {},
       {},
       FullList()},
  });
}

// Uses one Decoding for the whole sequence because the count depends on the record left by the
// reply before. A value of 1 adds one, and a 0 starts the count again.
TEST(DecodeReply, EntStatusCountCountsConsecutiveReplies) {
  Decoding decoding({kUps});
  const auto reply = [](int value) { return Full({{Bind(Ent(9, 1, 3), Int(value))}}); };
  const uint8_t expected[] = {1, 2, 3, 0, 1};
  int i = 0;
  for (int value : {1, 1, 1, 0, 1}) {
    decoding.Decode(reply(value), kUps);
    EXPECT_EQ(decoding.table.records[0].EntStatusCount, expected[i++]);
  }
  // Starts at the largest value of the one-byte counter to avoid 255 replies. One more must wrap
  // it to 0; it does not stay at 255.
  decoding.table.records[0].EntStatusCount = 255;
  decoding.Decode(reply(1), kUps);
  EXPECT_EQ(decoding.table.records[0].EntStatusCount, 0);
}

// --- which replies are decoded at all -----------------------------------------

TEST(DecodeReply, LengthAndCompletenessDecideWhatIsDecoded) {
  const Bytes voltage = Bind(kInputVoltage, Int(2301));
  const auto decoded = [](DeviceRecord& r) {
    r.InputVoltage = 230, Fresh(r), r.AgentCondition = 0;
  };
  // A start value of 1 shows whether a datagram was accepted: the 1 stays when the datagram is
  // ignored and becomes 0 when the reply is decoded or stamped.
  const auto agentCondition = [](DeviceRecord& r) { r.AgentCondition = 1; };
  const Bytes minutes = Bind(kMinutesRemaining, Int(45));
  const auto runtime = [](DeviceRecord& r) {
    r.RuntimeRemaining = 2700, Fresh(r), r.AgentCondition = 0;
  };
  // The outer length no longer agrees with the size of the datagram: one byte too many here, one
  // too few in truncated. Both are well above 200 bytes or at that limit, and neither may stamp
  // the record.
  Bytes trailing = Full({{voltage}});
  trailing.push_back(0);
  Bytes truncated = Full({{voltage}});
  truncated.pop_back();
  // At 240 bytes the content is 237 bytes long, so the outer length is written as 81 ED and byte 1
  // is the form byte that the patch turns into 83.
  Bytes wrongForm = Full({{voltage}}, 240);
  wrongForm[1] = 0x83;
  // Short replies are taken from 41 to 99 bytes and full ones from 201; 40, 100, 150 and 200 fall
  // outside and change nothing. At the upper end the cases only show that 600 bytes are decoded
  // and 1500 are not. An unlisted sender is not learned from a short reply, though a full one does
  // add it.
  RunCases({
      {"short reply with minutes remaining", Short({{minutes}}, 46), runtime, agentCondition},
      {"short reply with two-byte minutes remaining",
       Short({{Bind(kMinutesRemaining, Int(300))}}, 60),
       [](DeviceRecord& r) { r.RuntimeRemaining = 18000, Fresh(r); }},
      {"short reply of 41 bytes", Short({{minutes}}, 41), runtime},
      {"short reply of 99 bytes", Short({{minutes}}, 99), runtime},
      {"40 bytes are not decoded", Short({{minutes}}, 40), {}, agentCondition},
      {"100 bytes are not decoded", Short({{minutes}}, 100), {}, agentCondition},
      {"short reply from an unlisted sender", Short({{minutes}}, 46), {}, {}, {kOther}},
      {"short reply without a UPS MIB object changes nothing",
       Short({{Bind(kSysDescr, Str("x"))}}, 60),
       {},
       agentCondition},
      {"short reply of another UPS MIB object only stamps", Short({{voltage}}, 60),
       [](DeviceRecord& r) { Fresh(r), r.AgentCondition = 0; }, agentCondition},
      {"150 bytes are not decoded", Full({{voltage}}, 150), {}, agentCondition},
      {"200 bytes are not decoded", Full({{voltage}}, 200)},
      {"201 bytes are decoded", Full({{voltage}}, 201), decoded, agentCondition},
      {"600 bytes are decoded", Full({{voltage}}, 600), decoded},
      {"1500 bytes are cut and ignored", Full({{voltage}}, 1500)},
      {"1500 bytes from an unlisted sender are not learned",
       Full({{voltage}}, 1500),
       {},
       {},
       {kOther}},
      {"trailing bytes", trailing},
      {"truncated", truncated},
      {"a length form other than 81 or 82", wrongForm},
  });
}

// A card that lacks an object answers noSuchName and echoes NULLs; read as data
// they would clear the derived flags and set the enterprise alarms to 48.
TEST(DecodeReply, ErrorResponsesRefreshTheLinkOnly) {
  // The start values differ from what the replies offer, 230 against a voltage of 100 and 600
  // seconds against 45 minutes, so a single decoded value would show up as a changed field.
  const auto values = [](DeviceRecord& r) {
    r.OnBattery = 1, r.InputVoltage = 230, r.EntAlarm[0] = 1, r.AgentCondition = 1;
    r.RuntimeRemaining = 600, r.DeviceKind = kKindSAgent;
  };
  const Bytes minutes = Bind(kMinutesRemaining, Int(45));
  const auto stamped = [](DeviceRecord& r) { Fresh(r), r.AgentCondition = 0; };
  const std::vector<Bytes> nulls{Bind(kOutputSource, Null()), Bind(kInputVoltage, Null()),
                                 Bind(Ent(9, 1, 4), Null()), Bind(Ent(9, 1, 5), Null())};
  // Error status 2 is noSuchName and 5 is genErr; tag A0 marks a GetRequest. All of them may still
  // stamp the record, even when the bindings hold usable numbers, and a full error reply also adds
  // an unlisted sender.
  RunCases({
      {"noSuchName", Full({nulls, "public", 2}), stamped, values},
      {"genErr with values", Full({{Bind(kInputVoltage, Int(100))}, "public", 5}), stamped, values},
      {"real snmpd noSuchName reply", ReadFixture("snmpd_full_poll_b_nosuchname.hex"), stamped,
       values},
      {"error reply from an unlisted sender is learned",
       Full({nulls, "public", 2}),
       stamped,
       {},
       {kOther},
       kUps,
       1,
       {kOther, kUps}},
      {"a request rather than a response",
       Full({{Bind(kInputVoltage, Int(100))}, "public", 0, 0xA0}), stamped, values},
      // The short poll asks for the minutes remaining alone.
      {"short noSuchName with an INTEGER at the minutes remaining",
       Short({{minutes}, "public", 2}, 60), stamped, values},
      {"short genErr", Short({{minutes}, "public", 5}, 46), stamped, values},
      {"short request rather than a response", Short({{minutes}, "public", 0, 0xA0}, 46), stamped,
       values},
      {"short error reply without a UPS MIB object changes nothing",
       Short({{Bind(kSysDescr, Str("x"))}, "public", 2}, 60),
       {},
       values},
  });
}

// A header that does not walk: its bindings are not trusted.
TEST(DecodeReply, MalformedHeadersAreNotDecoded) {
  // Nothing fills the record beforehand, so a binding that is decoded in spite of the broken
  // header would show as an input voltage of 100.
  const Bytes reply = Full({{Bind(kInputVoltage, Int(100))}});
  const auto stamped = [](DeviceRecord& r) { Fresh(r), r.AgentCondition = 0; };
  // The offsets rely on Full returning just over 200 bytes, which gives both the message and the
  // PDU a length in the two-byte 81 form, and on the six-letter community. A change to either
  // would move the bytes that the patches are aimed at.
  struct Patch {
    const char* name;
    size_t at;
    uint8_t value;
  };
  // 30 81 LL 02 01 00 04 06 'public' A2 81 LL 02 01 04 02 01 00 ...
  for (const Patch& p : {Patch{"version is not an INTEGER", 3, 0x04},
                         Patch{"community length runs past the end", 7, 0x7F},
                         Patch{"community length in an unknown form", 7, 0x85},
                         Patch{"PDU length runs past the end", 16, 0xFF},
                         Patch{"error-status is not an INTEGER", 20, 0x04},
                         Patch{"error-status without a value", 21, 0x00}}) {
    Bytes patched = reply;
    ASSERT_LT(p.at, patched.size());
    // One byte is replaced and none is added, so the outer length still fits the datagram. The
    // reply passes as complete and is stamped; only the walk through the header fails.
    patched[p.at] = p.value;
    RunCases({{p.name, patched, stamped}});
  }
}

// --- a real agent ---------------------------------------------------------------

TEST(DecodeReply, CapturedSnmpdFullPollB) {
  // The probe reply has to come first: it adds kUps as record 1 and sets its kind. The full poll
  // then finds the sender in the list and fills the same record.
  const Bytes probe = ReadFixture("snmpd_probe.hex");
  const Bytes reply = ReadFixture("snmpd_full_poll_b.hex");
  // Stops the test if the fixture has another length, since the expected values below belong to
  // this one capture.
  ASSERT_EQ(reply.size(), 491u);
  Decoding decoding({kOther});
  decoding.Decode(probe, kUps);
  decoding.Decode(reply, kUps);

  DeviceTable expected;
  DeviceRecord& r = expected.records[1];
  r.DeviceKind = kKindSAgent;
  r.BatteryCapacity = 100;
  r.BatteryTemperature = 31;
  r.InputFrequency = 50;
  r.InputVoltage = 230;
  r.OutputFrequency = 50;
  r.OutputVoltage = 229;
  r.OutputLoad = 42;
  r.RuntimeRemaining = 37 * 60;
  r.EntStatus1 = 234;
  r.EntStatus2 = 0x2C;
  r.EntStatusCount = 1;
  // Index 1 comes from column 5 and index 4 from column 8, as EntAlarm starts at column 4.
  r.EntAlarm = {0, 1, 0, 0, 2, 0, 0, 0};
  Fresh(r);
  decoding.ExpectTable(expected);
  EXPECT_EQ(decoding.devices.lines, (std::vector<std::string>{kOther, kUps}));
}

// Every cut of a real reply is safe to decode. A cut of short-reply length
// that holds the whole upsIdentModel identifier (bytes 37 to 42) counts as a
// sign of life; no cut decodes a value.
TEST(DecodeReply, EveryPrefixOfARealReply) {
  // One past the last byte of the identifier, so a cut of 43 bytes is the first that contains
  // bytes 37 to 42 in full.
  constexpr size_t kModelOidEnd = 43;
  const Bytes reply = ReadFixture("snmpd_full_poll_b.hex");
  // Starts with the empty datagram and stops one byte before the whole reply, which would be
  // decoded. A new Decoding for each length keeps a stamp from one cut out of the next.
  for (size_t n = 0; n < reply.size(); ++n) {
    SCOPED_TRACE(n);
    Decoding decoding({kUps});
    decoding.Decode(Bytes(reply.begin(), reply.begin() + static_cast<ptrdiff_t>(n)), kUps);
    DeviceTable expected;
    // From 43 to 99 bytes the cut passes as a short reply and stamps the record. From 100 to 200
    // its length rules it out, and above 200 it is ignored because its outer length promises more
    // bytes than are there.
    if (n >= kModelOidEnd && n < 100)
      Fresh(expected.records[0]);
    decoding.ExpectTable(expected);
  }
}

}  // namespace
}  // namespace korval::kernel
