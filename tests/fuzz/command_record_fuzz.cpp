// The kernel command file "Cmdbuffer.Dat" and what the intake makes of it.
// Input parts (separated by 1E):
//   0 the bytes of the file (any length; an outside program wrote them),
//   1 the SNMP community (missing: "public").
//
// Beyond crashes: the record is the file's first 8 bytes with missing ones 0;
// taking it clears the code and nothing else (the write-back is the whole
// record, so a shorter file grows to 8 bytes and a longer one keeps its tail);
// the remote command it stores goes out only to a device kind that
// has a form of it, to the right port, and as an SNMP message whose lengths
// add up and whose community is the one configured.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/formats/command_record.h"
#include "kernel/commands.h"
#include "kernel/device_table.h"
#include "kernel/requests.h"
#include "kernel/settings.h"
#include "tests/fuzz/fuzz_support.h"

namespace korval::kernel {
namespace {

const fuzz::Scratch& TheScratch() {
  static const fuzz::Scratch scratch;
  return scratch;
}

// One BER header at pos with its length in short, 81 or 82 form; the content
// must end inside the message.
std::optional<size_t> Header(std::span<const uint8_t> m, size_t& pos, uint8_t tag) {
  if (pos + 2 > m.size() || m[pos] != tag)
    return std::nullopt;
  size_t length = m[pos + 1];
  pos += 2;
  if (length == 0x81 || length == 0x82) {
    const size_t bytes = length - 0x80;
    if (pos + bytes > m.size())
      return std::nullopt;
    length = bytes == 1 ? m[pos] : m[pos] * 256u + m[pos + 1];
    pos += bytes;
  } else if (length > 0x7F) {
    return std::nullopt;
  }
  if (length > m.size() - pos)
    return std::nullopt;
  return length;
}

// SEQUENCE { version 0, community, PDU } filling the whole datagram.
bool WellFormedRequest(std::span<const uint8_t> m, std::string_view community, uint8_t pduTag) {
  size_t pos = 0;
  const auto message = Header(m, pos, 0x30);
  if (!message || pos + *message != m.size())
    return false;
  const auto version = Header(m, pos, 0x02);
  if (version != 1u || m[pos] != 0)
    return false;
  pos += 1;
  const auto text = Header(m, pos, 0x04);
  if (!text || std::string_view(reinterpret_cast<const char*>(&m[pos]), *text) != community)
    return false;
  pos += *text;
  const auto pdu = Header(m, pos, pduTag);
  return pdu && pos + *pdu == m.size();
}

void CheckPlans(const PendingCommandState& pending, std::string_view community) {
  for (uint8_t kind = 0; kind <= kKindSAgent + 1; ++kind) {
    const RemoteCommandPlan plan = PlanRemoteCommand(pending, kind, community);
    if (plan.undefined) {
      KORVAL_FUZZ_REQUIRE(pending.PendingCommand == 10 && pending.PendingArgument > 2);
      KORVAL_FUZZ_REQUIRE(!plan.datagram);
      continue;
    }
    if (!plan.datagram)
      continue;
    const Datagram& datagram = *plan.datagram;
    KORVAL_FUZZ_REQUIRE(IsRemoteCommand(pending.PendingCommand));
    KORVAL_FUZZ_REQUIRE(kind >= kKindAgent && kind <= kKindSAgent);
    if (kind == kKindAgent) {
      KORVAL_FUZZ_REQUIRE(datagram.port == kAgentPort);
      KORVAL_FUZZ_REQUIRE(datagram.bytes.size() >= 4);
      KORVAL_FUZZ_REQUIRE(
          std::string_view(reinterpret_cast<const char*>(datagram.bytes.data()), 4) == "QVTS");
    } else {
      KORVAL_FUZZ_REQUIRE(datagram.port == kSnmpPort);
      KORVAL_FUZZ_REQUIRE(WellFormedRequest(datagram.bytes, community, 0xA3));
    }
  }
}

// The community also goes into every poll; a long one takes long length forms.
void CheckPolls(std::string_view community) {
  for (uint8_t kind = kKindUnidentified; kind <= kKindSAgent; ++kind) {
    DeviceRecord record{};
    record.DeviceKind = kind;
    for (uint8_t visit = 0; visit < 10; ++visit) {
      const std::optional<Datagram> poll = ChoosePoll(record, visit, community);
      KORVAL_FUZZ_REQUIRE(poll.has_value());
      if (poll->port == kSnmpPort)
        KORVAL_FUZZ_REQUIRE(WellFormedRequest(poll->bytes, community, 0xA0));
    }
  }
}

}  // namespace
}  // namespace korval::kernel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korval;
  using namespace korval::kernel;
  const std::vector<std::string_view> parts = fuzz::SplitParts({data, size}, 2);
  const std::string_view file = parts[0];
  const std::string community(fuzz::Part(parts, 1).value_or(kDefaultCommunity));

  const std::string group = TheScratch().Fresh();
  // Outside programs may spell the name in any case.
  const std::string path = group + "CMDBUFFER.dat";
  fuzz::PutBytes(path, file);

  CommandRecord expected{};
  for (size_t i = 0; i < expected.size() && i < file.size(); ++i)
    expected[i] = static_cast<uint8_t>(file[i]);
  KORVAL_FUZZ_REQUIRE(ReadCommandRecord(path) == expected);

  const CommandRecord taken = TakeCommandRecord(group);
  KORVAL_FUZZ_REQUIRE(taken == expected);
  const std::string after = fuzz::GetBytes(path);
  if (expected[0] == 0) {
    KORVAL_FUZZ_REQUIRE(after == file);
  } else {
    std::string written(file);
    written.resize(std::max(written.size(), expected.size()), '\0');
    written[0] = 0;
    KORVAL_FUZZ_REQUIRE(after == written);
  }
  KORVAL_FUZZ_REQUIRE(TakeCommandRecord(group)[0] == 0);

  // The intake keeps what an earlier command left where this one takes no argument.
  PendingCommandState pending{0, 3, 1};
  KORVAL_FUZZ_REQUIRE(StoreCommand(taken, pending) == taken[0]);
  if (IsRemoteCommand(taken[0])) {
    KORVAL_FUZZ_REQUIRE(pending.PendingCommand == taken[0]);
    KORVAL_FUZZ_REQUIRE(pending.PendingTarget == taken[1]);
  } else {
    KORVAL_FUZZ_REQUIRE(pending.PendingCommand == 0 && pending.PendingTarget == 3);
  }
  CheckPlans(pending, community);
  CheckPolls(community);
  return 0;
}
