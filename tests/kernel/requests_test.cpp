// The request templates byte for byte, written out by hand from the template
// tables rather than from the encoder, so that a slip in either shows up.
#include "kernel/requests.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korval::kernel {
namespace {

// Hex bytes separated by blanks; text in single quotes stands for its own bytes.
std::vector<uint8_t> Hex(std::string_view text) {
  // Blanks, and other characters that are neither a quote nor a hex digit, only separate the
  // bytes. Hex("04 02 'ab'") yields 04 02 61 62.
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\'') {
      // An opening quote needs its closing one in the same text. Two quotes side by side add no
      // bytes.
      const size_t end = text.find('\'', i + 1);
      for (size_t j = i + 1; j < end; ++j)
        out.push_back(static_cast<uint8_t>(text[j]));
      i = end + 1;
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      // Two characters are consumed at a time, so a byte must be written with both digits: "0A",
      // not "A".
      out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
      i += 2;
    } else {
      ++i;
    }
  }
  return out;
}

// Spells bytes as hex pairs, so that a failed comparison shows two readable dumps: A3 gives digit
// 10, 'A', then digit 3.
std::string Text(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    out += ' ';
  }
  return out;
}

// A macro rather than a function, so that a failure is reported at the line of the test that used
// it.
#define EXPECT_BYTES(expected, actual) EXPECT_EQ(Text(expected), Text(actual))

// Binding lists of the polls: OID content after 2B, value NULL.
constexpr std::string_view kA1 = "30 0E 06 0A 2B 06 01 02 01 21 01 01 02 00 05 00";
// A scalar's OID ends in instance 00 and takes 10 bytes, which makes the binding 2 + 10 + 2 = 14
// (0E). The four table cells end in a column and a row instead, take 12 bytes and make it 16 (10).
constexpr std::string_view kA2 = "30 0E 06 0A 2B 06 01 02 01 21 01 02 04 00 05 00";
constexpr std::string_view kA3 = "30 0E 06 0A 2B 06 01 02 01 21 01 02 07 00 05 00";
constexpr std::string_view kA4 = "30 10 06 0C 2B 06 01 02 01 21 01 03 03 01 02 01 05 00";
constexpr std::string_view kA5 = "30 10 06 0C 2B 06 01 02 01 21 01 03 03 01 03 01 05 00";
constexpr std::string_view kA6 = "30 0E 06 0A 2B 06 01 02 01 21 01 04 01 00 05 00";
constexpr std::string_view kA7 = "30 0E 06 0A 2B 06 01 02 01 21 01 04 02 00 05 00";
constexpr std::string_view kA8 = "30 10 06 0C 2B 06 01 02 01 21 01 04 04 01 02 01 05 00";
constexpr std::string_view kA9 = "30 10 06 0C 2B 06 01 02 01 21 01 04 04 01 05 01 05 00";
constexpr std::string_view kA10 = "30 0E 06 0A 2B 06 01 02 01 21 01 06 01 00 05 00";
constexpr std::string_view kA11 = "30 0E 06 0A 2B 06 01 02 01 21 01 09 01 00 05 00";
constexpr std::string_view kA12 = "30 0E 06 0A 2B 06 01 02 01 21 01 02 01 00 05 00";
// Takes the twelfth place in poll B, where poll A has kA12, and is also the single binding of the
// short poll A.
constexpr std::string_view kB12 = "30 0E 06 0A 2B 06 01 02 01 21 01 02 03 00 05 00";

// Builds one 20-byte binding below the enterprise branch. 87 27 is a single OID number in base
// 128: 7 * 128 + 39 = 935. Group, column and row are printed as one byte each, so they must stay
// below 128 for the fixed lengths 12 and 0E to hold.
std::string Enterprise(int group, int column, int row) {
  char buf[80];
  std::snprintf(buf, sizeof buf,
                "30 12 06 0E 2B 06 01 04 01 87 27 01 01 01 %02X %02X %02X 00 05 00 ", group, column,
                row);
  return buf;
}

// The blank after each part lets the result be extended with further bindings; Hex skips it.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    out += p;
    out += ' ';
  }
  return out;
}

// Eight bindings of 16 bytes and four of 18 make 200 bytes, the C8 in the list header of
// FullPollA. Changing a binding means changing that length and the ones around it by hand.
std::string BindingsA() {
  return Join({kA1, kA2, kA3, kA4, kA5, kA6, kA7, kA8, kA9, kA10, kA11, kA12});
}

// The first twelve bindings again take 200 bytes, and eleven enterprise rows of 20 add 220. The
// sum, 420, is the 01 A4 in the list header of FullPollB.
std::string BindingsB() {
  std::string out = Join({kA1, kA2, kA3, kA4, kA5, kA6, kA7, kA8, kA9, kA10, kA11, kB12});
  for (int k = 1; k <= 11; ++k)
    out += Enterprise(9, 1, k);
  return out;
}

// Column 2 gives rows 2 to 4 and column 3 rows 2 to 7: nine bindings of 20 bytes, 180 in all, the
// B4 of ShortPollB's list header.
std::string BindingsShortB() {
  std::string out;
  for (int k = 2; k <= 4; ++k)
    out += Enterprise(8, 2, k);
  for (int k = 2; k <= 7; ++k)
    out += Enterprise(8, 3, k);
  return out;
}

// Each template split into its message header (version and community included)
// and its PDU, which no community changes.
struct Template {
  const char* name;
  // The encoder under test; its argument is the community.
  std::vector<uint8_t> (*build)(std::string_view);
  // Holds for the community "public" only. The test with other communities writes its own headers
  // and takes just the PDU from here.
  std::string publicHeader;
  std::string pdu;
  // Counted separately from the hex text: the outer length plus its own tag and length bytes, such
  // as 0x29 + 2 = 43 or 0x1C0 + 4 = 452.
  size_t size;
};

// The order is part of the contract, because the community test picks templates by position, 0 to
// 4. ShortPollB writes its lengths in the two-byte form 82 00 D3 although 211 would fit a single
// length byte; the expected text keeps that form on purpose, since the comparison is byte for
// byte.
std::vector<Template> Templates() {
  return {
      {"SystemNameProbe", SystemNameProbe, "30 29 02 01 00 04 06 'public'",
       "A0 1C 02 04 67 47 70 03 02 01 00 02 01 00 30 0E 30 0C "
       "06 08 2B 06 01 02 01 01 05 00 05 00",
       43},
      {"ShortPollA", ShortPollA, "30 2B 02 01 00 04 06 'public'",
       "A0 1E 02 04 26 C2 D8 8E 02 01 00 02 01 00 30 10 " + std::string(kB12), 45},
      {"FullPollA", FullPollA, "30 81 E2 02 01 00 04 06 'public'",
       "A0 81 D4 02 01 04 02 01 00 02 01 01 30 81 C8 " + BindingsA(), 229},
      {"FullPollB", FullPollB, "30 82 01 C0 02 01 00 04 06 'public'",
       "A0 82 01 B1 02 01 04 02 01 00 02 01 01 30 82 01 A4 " + BindingsB(), 452},
      {"ShortPollB", ShortPollB, "30 82 00 D3 02 01 00 04 06 'public'",
       "A0 82 00 C4 02 04 46 19 0C 93 02 01 00 02 01 00 30 82 00 B4 " + BindingsShortB(), 215},
  };
}

TEST(RequestTemplates, MatchTheTablesByteForByte) {
  for (const Template& t : Templates()) {
    SCOPED_TRACE(t.name);
    const std::vector<uint8_t> bytes = t.build("public");
    // Checked before the bytes, so that a wrong length is reported as a plain number beside the
    // long dumps.
    EXPECT_EQ(bytes.size(), t.size);
    EXPECT_BYTES(Hex(t.publicHeader + " " + t.pdu), bytes);
  }
  // The agent poll takes no community and has no SNMP header, so it stands outside the template
  // table.
  EXPECT_BYTES(Hex("51 56 54 47 01 45 4E 44"), AgentPoll());
}

// The community changes the message length and moves the PDU, never its bytes.
// Lengths keep each template's form while they fit it and grow to the next
// form only when they must; a community above 127 characters needs a long
// length of its own.
TEST(RequestTemplates, CommunityOfAnyLengthKeepsThePdu) {
  const std::string c7 = "private";
  const std::string c100(100, 'x');
  const std::string c130(130, 'y');
  const std::string c300(300, 'z');
  struct Case {
    // Position in the list that Templates() returns.
    size_t templateIndex;
    std::string community;
    std::string header;
  };
  // Message length = 3 for the version + the community field + the PDU. For template 1 with 100
  // characters that is 3 + 102 + 32 = 137 (89), too much for the short form, so 81 appears. For
  // template 2 with 300 it is 3 + 304 + 215 = 522 (02 0A), so 81 grows to 82. With an empty
  // community template 2 needs only 220 (DC) and keeps its 81.
  const Case cases[] = {
      {0, c7, "30 2A 02 01 00 04 07 'private'"},
      {0, "", "30 23 02 01 00 04 00"},
      {0, c130, "30 81 A6 02 01 00 04 81 82 '" + c130 + "'"},
      {1, c7, "30 2C 02 01 00 04 07 'private'"},
      {1, c100, "30 81 89 02 01 00 04 64 '" + c100 + "'"},
      {2, c7, "30 81 E3 02 01 00 04 07 'private'"},
      {2, "", "30 81 DC 02 01 00 04 00"},
      {2, c300, "30 82 02 0A 02 01 00 04 82 01 2C '" + c300 + "'"},
      {3, c7, "30 82 01 C1 02 01 00 04 07 'private'"},
      {4, c7, "30 82 00 D4 02 01 00 04 07 'private'"},
      {4, "ab", "30 82 00 CF 02 01 00 04 02 'ab'"},
  };
  const std::vector<Template> templates = Templates();
  for (const Case& c : cases) {
    const Template& t = templates[c.templateIndex];
    // Names the length of the community, not its text, which can be 300 characters long.
    SCOPED_TRACE(std::string(t.name) + " with " + std::to_string(c.community.size()));
    // The PDU text is the same one the "public" test uses, so a length or byte inside it that
    // changed with the community would fail here.
    EXPECT_BYTES(Hex(c.header + " " + t.pdu), t.build(c.community));
  }
  // "private" is one character longer than "public", so 43 becomes 44.
  EXPECT_EQ(SystemNameProbe(c7).size(), 44u);
}

// One call of ChoosePoll: the device's kind and counters going in, then the datagram, the port and
// the poll count expected afterwards.
struct Visit {
  uint8_t kind;
  uint8_t pollCount;
  // Passed as an argument and not stored in the record. It decides between probe and agent poll
  // for an unidentified device, while pollCount decides between full and short SNMP polls.
  uint8_t visitCount;
  std::vector<uint8_t> expected;
  uint16_t port;
  uint8_t pollCountAfter;
};

// Plays the visits in order on one record. Kind and poll count are set anew for each visit, so a
// row does not depend on the count the row before it left behind.
void ExpectVisits(const std::vector<Visit>& visits) {
  DeviceRecord record;
  for (size_t i = 0; i < visits.size(); ++i) {
    const Visit& v = visits[i];
    SCOPED_TRACE("visit " + std::to_string(i));
    record.DeviceKind = v.kind;
    record.PollCount = v.pollCount;
    const std::optional<Datagram> sent = ChoosePoll(record, v.visitCount, "public");
    // Guards the dereferences below. A failed ASSERT leaves only this helper, so the remaining
    // visits are skipped but the calling test goes on.
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->port, v.port);
    EXPECT_BYTES(v.expected, sent->bytes);
    EXPECT_EQ(record.PollCount, v.pollCountAfter);
  }
}

// Even visit counts send the probe and odd ones the agent poll, up to 255. The poll count stays at
// 7, because only polls of identified SNMP devices advance it.
TEST(ChoosePoll, UnidentifiedDeviceAlternatesProbeAndAgentPoll) {
  const auto probe = SystemNameProbe("public");
  const auto agent = AgentPoll();
  ExpectVisits({{0, 7, 0, probe, kSnmpPort, 7},
                {0, 7, 1, agent, kAgentPort, 7},
                {0, 7, 2, probe, kSnmpPort, 7},
                {0, 7, 255, agent, kAgentPort, 7}});
}

TEST(ChoosePoll, EveryFifthSnmpPollIsShort) {
  const auto fullA = FullPollA("public");
  const auto shortA = ShortPollA("public");
  std::vector<Visit> visits;
  for (int i = 0; i < 10; ++i) {
    // The count is raised first and then tested: 4 becomes 5 and 9 becomes 10, both multiples of
    // five, so those two visits are short.
    const bool isShort = i == 4 || i == 9;
    visits.push_back({kKindVantrox, static_cast<uint8_t>(i), static_cast<uint8_t>(i),
                      isShort ? shortA : fullA, kSnmpPort, static_cast<uint8_t>(i + 1)});
  }
  ExpectVisits(visits);
}

// 5 does not divide 256, so the counts 255 and 0 both fall on a short poll.
TEST(ChoosePoll, PollCountWrapGivesTwoShortPolls) {
  const auto fullA = FullPollA("public");
  const auto shortA = ShortPollA("public");
  const auto fullB = FullPollB("public");
  const auto shortB = ShortPollB("public");
  // 254 becomes 255 = 5 * 51 and 255 wraps to 0, so both are short; 0 becomes 1 and is full again.
  // Both SNMP kinds follow the same rule, each with its own templates.
  ExpectVisits({{kKindVantrox, 254, 0, shortA, kSnmpPort, 255},
                {kKindVantrox, 255, 1, shortA, kSnmpPort, 0},
                {kKindVantrox, 0, 2, fullA, kSnmpPort, 1},
                {kKindSAgent, 254, 3, shortB, kSnmpPort, 255},
                {kKindSAgent, 255, 4, shortB, kSnmpPort, 0},
                {kKindSAgent, 0, 5, fullB, kSnmpPort, 1}});
}

// A poll count of 4 would make the next SNMP poll a short one. An agent device gets the agent poll
// all the same, on even and odd visits, and its count does not move.
TEST(ChoosePoll, AgentDeviceNeverGetsSnmpAndUnknownKindGetsNothing) {
  const auto agent = AgentPoll();
  ExpectVisits({{kKindAgent, 4, 0, agent, kAgentPort, 4},
                {kKindAgent, 4, 1, agent, kAgentPort, 4},
                {kKindAgent, 255, 2, agent, kAgentPort, 255}});
  DeviceRecord record;
  record.DeviceKind = 4;
  EXPECT_FALSE(ChoosePoll(record, 0, "public").has_value());
  // With nothing to send, the count must stay at the 0 the record started with.
  EXPECT_EQ(record.PollCount, 0);
}

// Builds the expected SetRequest (PDU tag A3) whose value is itself an OID. The parameter t is the
// last number of that OID and must fit one byte below 128, as the lengths are fixed.
std::string TestSet(int t) {
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "30 35 02 01 00 04 06 'public' A3 28 02 04 6E 28 4F 9E 02 01 00 02 01 00 "
                "30 1A 30 18 06 0A 2B 06 01 02 01 21 01 07 01 00 "
                "06 0A 2B 06 01 02 01 21 01 07 07 %02X",
                t);
  return buf;
}

// The bytes appear in the opposite order to the parameters: r, the last byte of the request id, is
// printed before k, the row that is set to the integer 2.
std::string EnterpriseSet(int k, int r) {
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "30 30 02 01 00 04 06 'public' A3 23 02 04 52 FC 74 %02X 02 01 00 02 01 00 "
                "30 15 30 13 06 0E 2B 06 01 04 01 87 27 01 01 01 06 02 %02X 00 02 01 02",
                r, k);
  return buf;
}

TEST(RemoteCommand, FollowsTheCommandTable) {
  struct Case {
    uint8_t code;
    uint8_t argument;
    std::string snmp;   // empty: nothing for SNMP cards either
    std::string agent;  // empty: no agent form
  };
  // Commands 5 and 13 show how arguments are folded: 5 gives the same bytes for 0 and 9, and 13
  // only tells zero from nonzero, as do 9 and 12. Command 10 accepts 0, 1 and 2 and yields nothing
  // for 3 or 255, whatever the kind. Commands 6 and 7 share one SNMP request, but 6 has no agent
  // form.
  const Case cases[] = {
      {5, 0, TestSet(3), "'QVTS' 01 'END'"},
      {5, 9, TestSet(3), "'QVTS' 01 'END'"},
      {6, 0, TestSet(5), ""},
      {7, 0, TestSet(5), "'QVTS' 07 'END'"},
      {8, 0, TestSet(2), "'QVTS' 0A 'END'"},
      {9, 0, EnterpriseSet(11, 0x98), "'QVTS' 0C 01 'END'"},
      {9, 1, EnterpriseSet(12, 0x9D), "'QVTS' 0C 02 'END'"},
      {9, 255, EnterpriseSet(12, 0x9D), "'QVTS' 0C 02 'END'"},
      {10, 0, EnterpriseSet(13, 0x86), "'QVTS' 0D 01 'END'"},
      {10, 1, EnterpriseSet(14, 0x90), "'QVTS' 0C 02 'END'"},
      {10, 2, EnterpriseSet(15, 0x8B), "'QVTS' 0C 03 'END'"},
      {10, 3, "", ""},
      {10, 255, "", ""},
      {11, 0, EnterpriseSet(16, 0x7C), ""},
      {11, 2, EnterpriseSet(17, 0x77), ""},
      {12, 0, EnterpriseSet(7, 0xB0), "'QVTS' 02 02 'END'"},
      {12, 1, EnterpriseSet(8, 0xA6), "'QVTS' 02 01 'END'"},
      {13, 0, EnterpriseSet(9, 0xB5), "'QVTS' 02 04 'END'"},
      {13, 7, EnterpriseSet(10, 0xAB), "'QVTS' 02 03 'END'"},
      {0, 0, "", ""},
      {1, 0, "", ""},
      {4, 0, "", ""},
      {14, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " argument " + std::to_string(c.argument));
    // Both SNMP kinds must get identical bytes for a command, unlike their polls.
    for (uint8_t kind : {kKindVantrox, kKindSAgent}) {
      const auto sent = RemoteCommand(c.code, c.argument, kind, "public");
      ASSERT_EQ(sent.has_value(), !c.snmp.empty());
      if (!sent)
        continue;
      EXPECT_EQ(sent->port, kSnmpPort);
      EXPECT_BYTES(Hex(c.snmp), sent->bytes);
    }
    const auto agent = RemoteCommand(c.code, c.argument, kKindAgent, "public");
    // Checked apart from the SNMP result, since a command such as 6 or 11 exists for SNMP cards
    // and yields nothing for an agent device.
    ASSERT_EQ(agent.has_value(), !c.agent.empty());
    if (agent) {
      EXPECT_EQ(agent->port, kAgentPort);
      EXPECT_BYTES(Hex(c.agent), agent->bytes);
    }
    // Without a known kind there is no form to choose, so even a valid code yields nothing.
    EXPECT_FALSE(RemoteCommand(c.code, c.argument, kKindUnidentified, "public").has_value());
    EXPECT_FALSE(RemoteCommand(c.code, c.argument, 4, "public").has_value());
  }
}

TEST(RemoteCommand, CommunityMovesTheSetRequestPdu) {
  const auto sent = RemoteCommand(9, 0, kKindSAgent, "private");
  ASSERT_TRUE(sent.has_value());
  // Only the outer length (30 to 31) and the community field differ from EnterpriseSet(11, 0x98);
  // the PDU from A3 onwards is the same.
  EXPECT_BYTES(Hex("30 31 02 01 00 04 07 'private' A3 23 02 04 52 FC 74 98 02 01 00 02 01 00 "
                   "30 15 30 13 06 0E 2B 06 01 04 01 87 27 01 01 01 06 02 0B 00 02 01 02"),
               sent->bytes);
}

}  // namespace
}  // namespace korval::kernel
