// What upssim learns about SNMP requests: snmpd (started with -d) dumps every
// packet it receives in hex on its log; this reads those dumps back and says
// in one line what each request asked for. The BER reading here is only for
// the request log and treats every byte as hostile.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korval::upssim {

struct SnmpRequestSummary {
  std::int64_t request_id = 0;
  std::string text;  // "get 2 1.3.6.1.2.1.1.5.0 1.3.6.1.2.1.33.1.1.2.0", "set OID=VALUE"
};

// nullopt when the bytes are not an SNMP message (the log then says "other").
std::optional<SnmpRequestSummary> SummarizeSnmpRequest(std::span<const std::uint8_t> bytes);

struct DumpedPacket {
  std::string sender;  // "127.0.0.1:7001"
  std::vector<std::uint8_t> bytes;
};

// Fed line by line with snmpd's log; returns a packet once its dump is complete.
class SnmpdDumpReader {
 public:
  std::optional<DumpedPacket> Feed(std::string_view line);

 private:
  bool collecting_ = false;
  std::size_t expected_ = 0;
  DumpedPacket packet_;
};

// The GetRequest that upssim sends itself to see that a snmpd and its
// pass_persist helper answer; its request-id keeps it out of the request log.
inline constexpr std::int64_t kReadinessRequestId = 0x55505353;
std::vector<std::uint8_t> ReadinessProbe(std::string_view community);

}  // namespace korval::upssim
