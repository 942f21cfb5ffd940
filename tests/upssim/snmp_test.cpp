// The SNMP side without snmpd: the objects that the pass_persist helper
// serves, their order for GETNEXT, the SetRequests they accept, and reading
// snmpd's packet dump back into the request log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/upssim/mib.h"
#include "tools/upssim/scenario.h"
#include "tools/upssim/simulator.h"
#include "tools/upssim/snmp_dump.h"

namespace korval::upssim {
namespace {

DeviceState Card(DeviceKind kind) {
  DeviceState s;
  s.kind = kind;
  return s;
}

// Collects the OIDs that repeated GETNEXT calls yield, starting from root itself, until MibGetNext
// has no successor. The cap ends the loop after 101 entries, so a walk that never finishes shows
// up as a failed size check instead of a hanging test.
std::vector<std::string> Walk(const DeviceState& s, std::string_view root) {
  std::vector<std::string> oids;
  std::string oid(root);
  while (const auto next = MibGetNext(s, oid)) {
    // The parsed forms are compared because text order differs from OID order: as text, ".10.0"
    // would sort before ".9.0".
    EXPECT_GT(ParseOid(next->oid), ParseOid(oid)) << "GETNEXT must move forward";
    oid = next->oid;
    oids.push_back(oid);
    if (oids.size() > 100) {
      break;
    }
  }
  return oids;
}

TEST(Mib, WalksStayInsideTheirRootAndInOrder) {
  const auto vantrox = Walk(Card(DeviceKind::kVantrox), kUpsMibRoot);
  EXPECT_EQ(vantrox.size(), 15u);
  EXPECT_EQ(vantrox.front(), ".1.3.6.1.2.1.33.1.1.2.0");
  EXPECT_EQ(vantrox.back(), ".1.3.6.1.2.1.33.1.9.1.0");
  // A vantrox card has no enterprise objects, so GETNEXT from that root finds nothing at all.
  EXPECT_TRUE(Walk(Card(DeviceKind::kVantrox), kEnterpriseRoot).empty());

  const auto sagent = Walk(Card(DeviceKind::kSAgent), kEnterpriseRoot);
  // With both enterprise groups present the walk goes from 6.2.7 to 9.1.11, 31 objects in all. The
  // exact count catches an object added or dropped in the middle, which the checks of the two ends
  // would miss.
  EXPECT_EQ(sagent.size(), 11u + 20u);
  EXPECT_EQ(sagent.front(), ".1.3.6.1.4.1.935.1.1.1.6.2.7.0");
  EXPECT_EQ(sagent.back(), ".1.3.6.1.4.1.935.1.1.1.9.1.11.0");
  // A walk of the UPS MIB never runs on into the enterprise tree.
  EXPECT_EQ(Walk(Card(DeviceKind::kSAgent), kUpsMibRoot).size(), 15u);
}

// Sets fields of the state directly and reads them back as SNMP values, which shows the
// conversions: 600 seconds of runtime read as 10 minutes, and a charge of 99.6 is rounded to 100
// rather than cut to 99.
TEST(Mib, ValuesFollowTheState) {
  DeviceState s = Card(DeviceKind::kSAgent);
  s.runtime = 600;
  s.charge = 99.6;
  // This value must not show through below: once utility is off, input frequency and input voltage
  // both read 0, while the output source reads 5 (battery) and the output frequency stays at 500
  // tenths of a hertz.
  s.input_frequency_tenths = 499;
  s.alarms = 2;
  s.enterprise[10] = 7;  // 9.1.2
  s.SetUtility(false);
  struct Case {
    const char* oid;
    const char* type;
    const char* value;
  };
  const Case cases[] = {
      {".1.3.6.1.2.1.33.1.1.2.0", "string", "SIM-1500"},
      {".1.3.6.1.2.1.33.1.2.3.0", "integer", "10"},
      {".1.3.6.1.2.1.33.1.2.4.0", "integer", "100"},
      {".1.3.6.1.2.1.33.1.3.3.1.2.1", "integer", "0"},
      {".1.3.6.1.2.1.33.1.3.3.1.3.1", "integer", "0"},
      {".1.3.6.1.2.1.33.1.4.1.0", "integer", "5"},
      {".1.3.6.1.2.1.33.1.4.2.0", "integer", "500"},
      {".1.3.6.1.2.1.33.1.6.1.0", "gauge", "2"},
      {".1.3.6.1.2.1.33.1.7.1.0", "objectid", ".1.3.6.1.2.1.33.1.7.7.1"},
      {".1.3.6.1.4.1.935.1.1.1.8.2.3.0", "integer", "0"},
      {".1.3.6.1.4.1.935.1.1.1.8.3.2.0", "integer", "2300"},
      {".1.3.6.1.4.1.935.1.1.1.9.1.2.0", "integer", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oid);
    const auto b = MibGet(s, c.oid);
    // An ASSERT, because b is dereferenced next; it ends the whole test at the first OID that is
    // not served, and the trace above names that OID.
    ASSERT_TRUE(b);
    EXPECT_EQ(b->type, c.type);
    EXPECT_EQ(b->value, c.value);
  }
  // GET needs the exact instance: the charge object without its final ".0" is not found, nor is a
  // text that does not parse as an OID. Enterprise objects do not exist on a vantrox card.
  EXPECT_FALSE(MibGet(s, ".1.3.6.1.2.1.33.1.2.4"));
  EXPECT_FALSE(MibGet(s, "1.3.6.x"));
  EXPECT_FALSE(MibGet(Card(DeviceKind::kVantrox), ".1.3.6.1.4.1.935.1.1.1.8.2.2.0"));
}

// The steps share one state and build on each other: the abort acts on the general test started
// before it, and the control objects at the end switch an output that is on until then. Moving a
// step changes what the later ones see.
TEST(Mib, SetRequestsActAsTheDeviceCommands) {
  DeviceState s = Card(DeviceKind::kSAgent);
  const std::string test_id = ".1.3.6.1.2.1.33.1.7.1.0";
  // The value arrives with its quotation marks, as part of the text, and MibSet has to strip them
  // before it reads the OID.
  EXPECT_EQ(MibSet(s, test_id, "objectid", "\".1.3.6.1.2.1.33.1.7.7.3\""), "DONE");
  EXPECT_EQ(s.test, TestKind::kGeneral);
  EXPECT_EQ(MibGet(s, ".1.3.6.1.2.1.33.1.7.3.0")->value, "5");  // inProgress
  EXPECT_EQ(MibGet(s, test_id)->value, ".1.3.6.1.2.1.33.1.7.7.3");
  EXPECT_EQ(MibSet(s, test_id, "objectid", "\".1.3.6.1.2.1.33.1.7.7.2\""), "DONE");
  EXPECT_EQ(MibGet(s, ".1.3.6.1.2.1.33.1.7.3.0")->value, "4");  // aborted
  EXPECT_EQ(MibSet(s, test_id, "objectid", "\".1.3.6.1.2.1.33.1.7.7.5\""), "DONE");
  EXPECT_EQ(MibGet(s, ".1.3.6.1.2.1.33.1.4.1.0")->value, "5");  // calibrating on battery

  // Two ways to miss: 7.7.9 lies in the right branch but names no known test, and 7.8.3 ends in a
  // valid test number but lies outside 7.7. Looking at the last arc alone would accept the second.
  EXPECT_EQ(MibSet(s, test_id, "objectid", "\".1.3.6.1.2.1.33.1.7.7.9\""), "wrong-value");
  EXPECT_EQ(MibSet(s, test_id, "objectid", "\".1.3.6.1.2.1.33.1.7.8.3\""), "wrong-value");
  // A wrong type is told apart from a wrong value, and an object that is served but read-only
  // gives "not-writable", even when it sits in the same 6.2 branch as the control objects used
  // below.
  EXPECT_EQ(MibSet(s, test_id, "integer", "3"), "wrong-type");
  EXPECT_EQ(MibSet(s, ".1.3.6.1.2.1.33.1.2.4.0", "integer", "5"), "not-writable");
  EXPECT_EQ(MibSet(s, ".1.3.6.1.4.1.935.1.1.1.6.2.18.0", "integer", "2"), "not-writable");

  const std::string control = ".1.3.6.1.4.1.935.1.1.1.6.2.";
  // Writing 2 to 6.2.9 turns the output off, so the output voltage reads 0 and the source changes
  // from battery to none.
  EXPECT_EQ(MibSet(s, control + "9.0", "integer", "2"), "DONE");
  EXPECT_EQ(MibGet(s, ".1.3.6.1.2.1.33.1.4.4.1.2.1")->value, "0");
  EXPECT_EQ(MibGet(s, ".1.3.6.1.2.1.33.1.4.1.0")->value, "2");     // none: output off
  EXPECT_EQ(MibSet(s, control + "13.0", "integer", "1"), "DONE");  // only recorded
  EXPECT_FALSE(s.output_on);
  // The command is recorded as the OID below the enterprise prefix, then "=" and the value.
  // Writing 1 leaves the output off; the same object turns it on when it is set to 2.
  EXPECT_EQ(s.last_command, "6.2.13=1");
  EXPECT_EQ(MibSet(s, control + "13.0", "integer", "2"), "DONE");
  EXPECT_TRUE(s.output_on);
}

// Sends the same requests as text lines through the simulator. The closing "ok" says that the line
// was handled, not that the object exists: the agent device serves no SNMP objects and still
// answers "NONE" followed by "ok".
TEST(Mib, PassLinesReachTheDeviceThroughTheControlProtocol) {
  Simulator sim(ParseScenario("device c1 vantrox 127.0.2.3\ndevice u1 agent 127.0.2.2\n", "s"));
  EXPECT_THAT(sim.HandleControlLine("pass c1 getnext .1.3.6.1.2.1.33"),
              ::testing::ElementsAre(".1.3.6.1.2.1.33.1.1.2.0", "string", "SIM-1500", "ok"));
  EXPECT_THAT(sim.HandleControlLine(
                  "pass c1 set .1.3.6.1.2.1.33.1.7.1.0 objectid \".1.3.6.1.2.1.33.1.7.7.3\""),
              ::testing::ElementsAre("DONE", "ok"));
  // Devices keep the order of the scenario lines, so index 0 is c1.
  EXPECT_EQ(sim.Devices()[0].test, TestKind::kGeneral);
  EXPECT_THAT(sim.HandleControlLine("pass u1 get .1.3.6.1.2.1.33.1.1.2.0"),
              ::testing::ElementsAre("NONE", "ok"));
}

// snmpd -d output for a GetRequest of sysName.0 and upsIdentModel.0 and for a
// SetRequest of three bindings, as snmpd 5.9 writes it.
const char* const kGetDump[] = {
    "Received 59 byte packet from UDP: [127.0.0.1]:43746->[127.0.2.99]:161",
    "0000: 30 39 02 01  00 04 06 70  75 62 6C 69  63 A0 2C 02    09.....public.,.",
    "0016: 04 5B 48 12  76 02 01 00  02 01 00 30  1E 30 0C 06    .[H.v......0.0..",
    "0032: 08 2B 06 01  02 01 01 05  00 05 00 30  0E 06 0A 2B    .+.........0...+",
    "0048: 06 01 02 01  21 01 01 02  00 05 00                    ....!......",
    "",
};
// The row offsets are decimal, and the last row holds only 12 bytes: 5 * 16 + 12 = 92, which
// agrees with the outer length 0x5A (90) plus its two header bytes. The bindings carry an OID, an
// integer and a string with a space in it.
const char* const kSetDump[] = {
    "Received 92 byte packet from UDP: [127.0.0.1]:54106->[127.0.2.99]:161",
    "0000: 30 5A 02 01  00 04 06 70  75 62 6C 69  63 A3 4D 02    0Z.....public.M.",
    "0016: 04 06 BE 72  56 02 01 00  02 01 00 30  3F 30 18 06    ...rV......0?0..",
    "0032: 0A 2B 06 01  02 01 21 01  07 01 00 06  0A 2B 06 01    .+....!......+..",
    "0048: 02 01 21 01  07 07 03 30  0F 06 0A 2B  06 01 02 01    ..!....0...+....",
    "0064: 21 01 06 02  00 02 01 02  30 12 06 0A  2B 06 01 02    !.......0...+...",
    "0080: 01 21 01 06  03 00 04 04  61 62 20 63                 .!......ab c",
    "",
};

// Feeds a dump line by line and returns the one packet it must yield. A sent packet comes first,
// to show that its rows are neither returned nor mixed into the received packet that follows.
template <std::size_t N>
std::optional<DumpedPacket> Read(const char* const (&lines)[N]) {
  SnmpdDumpReader reader;
  std::optional<DumpedPacket> packet;
  reader.Feed("Sending 55 bytes to UDP: [127.0.0.1]:1->[127.0.2.99]:161");
  reader.Feed("0000: 30 35 02 01  00 04 06 70  75 62 6C 69  63 A2 28 02    05.....public.(.");
  for (const char* line : lines) {
    if (auto p = reader.Feed(line)) {
      EXPECT_FALSE(packet) << "one packet per dump";
      packet = std::move(p);
    }
  }
  return packet;
}

TEST(SnmpdDump, RequestsAreReadBackAndSummarisedWithoutTheCommunity) {
  const auto get = Read(kGetDump);
  ASSERT_TRUE(get);
  // The sender loses the square brackets that snmpd writes around the address.
  EXPECT_EQ(get->sender, "127.0.0.1:43746");
  ASSERT_EQ(get->bytes.size(), 59u);
  const auto get_summary = SummarizeSnmpRequest(get->bytes);
  ASSERT_TRUE(get_summary);
  // A get is summarised as the number of bindings and their OIDs without the leading dot. A set,
  // further down, has no number and gives each binding as OID=value, with strings in quotation
  // marks.
  EXPECT_EQ(get_summary->text, "get 2 1.3.6.1.2.1.1.5.0 1.3.6.1.2.1.33.1.1.2.0");

  const auto set = Read(kSetDump);
  ASSERT_TRUE(set);
  const auto set_summary = SummarizeSnmpRequest(set->bytes);
  ASSERT_TRUE(set_summary);
  EXPECT_EQ(set_summary->text,
            "set 1.3.6.1.2.1.33.1.7.1.0=1.3.6.1.2.1.33.1.7.7.3 1.3.6.1.2.1.33.1.6.2.0=2 "
            "1.3.6.1.2.1.33.1.6.3.0=\"ab c\"");
}

TEST(SnmpdDump, TruncatedOrDamagedPacketsAreNotSummarised) {
  const auto set = Read(kSetDump);
  ASSERT_TRUE(set);
  // Tries each proper prefix, from 0 to 91 bytes. Even the longest must be refused, since the
  // outer header still promises 90 bytes of content and only 89 are there.
  for (std::size_t n = 0; n < set->bytes.size(); ++n) {
    const std::vector<std::uint8_t> cut(set->bytes.begin(), set->bytes.begin() + n);
    EXPECT_FALSE(SummarizeSnmpRequest(cut)) << n;
  }
  std::vector<std::uint8_t> long_length = set->bytes;
  // The four bytes that follow, 02 01 00 04, would then be read as a length of 33,619,972, far
  // past the end of the packet.
  long_length[1] = 0x84;  // a four-byte length
  EXPECT_FALSE(SummarizeSnmpRequest(long_length));
  std::vector<std::uint8_t> endless_arc = set->bytes;
  // The OID's content is bytes 33 to 42, and byte 42 held 0x00 for the final ".0". The top bit of
  // 0x87 announces a further byte that the OID's own length does not allow.
  endless_arc[42] = 0x87;  // last byte of the first OID now continues past its end
  EXPECT_FALSE(SummarizeSnmpRequest(endless_arc));

  SnmpdDumpReader reader;
  EXPECT_FALSE(reader.Feed("Received 3 byte packet from UDP: [127.0.0.1]:1->[127.0.2.9]:161"));
  EXPECT_FALSE(reader.Feed("0000: 30 zz 02"));
  // These three valid bytes would complete the announced packet if the reader still waited for it.
  EXPECT_FALSE(reader.Feed("0000: 30 01 02"));  // the dump was abandoned at the bad line
}

TEST(SnmpdDump, ReadinessProbeIsAGetOfTheModelKeptOutOfTheLog) {
  const auto probe = ReadinessProbe("private");
  const auto summary = SummarizeSnmpRequest(probe);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->request_id, kReadinessRequestId);
  EXPECT_EQ(summary->text, "get 1 1.3.6.1.2.1.33.1.1.2.0");

  Simulator sim(ParseScenario("device c1 vantrox 127.0.2.3\n", "s"));
  std::vector<std::string> log;
  // The line is copied into a string, since the view is only good for what it points to.
  sim.SetLogSink([&log](std::string_view line) { log.emplace_back(line); });
  sim.LogSnmpRequest(0, probe, "127.0.0.1:1");
  // An empty sequence cannot be summarised and is logged as "other". It also proves that the sink
  // is connected, so the missing line for the probe is due to the probe's request id and not to a
  // silent log.
  sim.LogSnmpRequest(0, std::vector<std::uint8_t>{0x30, 0x00}, "127.0.0.1:2");
  EXPECT_THAT(log, ::testing::ElementsAre("c1 snmp 127.0.0.1:2 other"));
}

}  // namespace
}  // namespace korval::upssim
