// The decoder runs once per arriving datagram, between ticks, and under a
// flood of datagrams must leave the tick its time; a full reply should take
// well under 2 microseconds. The poll is built once per tick.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/decoder.h"
#include "kernel/requests.h"
#include "tests/kernel/fixtures/hex_fixture.h"

namespace korval::kernel {
namespace {

std::vector<uint8_t> ReadFixture(const std::string& name) {
  return testing::ReadHexFixture(std::string(KORVAL_FIXTURE_DIR) + name);
}

// A list with the card as device 0, padded to count entries.
class Devices final : public DeviceDirectory {
 public:
  explicit Devices(size_t count) : count_(count) {}
  int FindDevice(std::string_view address) const override {
    return address == "127.0.4.10" ? 0 : -1;
  }
  size_t DeviceCount() const override { return count_; }
  void AddDevice(const std::string&) override {}

 private:
  size_t count_;
};

void Decode(benchmark::State& state, const char* fixture, const char* sender, size_t listed) {
  const std::vector<uint8_t> reply = ReadFixture(fixture);
  if (reply.empty()) {
    state.SkipWithError("fixture missing");
    return;
  }
  const std::string from = sender;
  Devices devices(listed);
  DeviceTable table;
  const ReplyTime now{45292.5, SteadyTime{}};
  for (auto _ : state) {
    DecodeReply(reply, from, now, table, devices);
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
  state.counters["bytes"] = static_cast<double>(reply.size());
}

// The snmpd reply to full poll B from a listed card.
void BM_DecodeFullPollBReply(benchmark::State& state) {
  Decode(state, "snmpd_full_poll_b.hex", "127.0.4.10", 1);
}
BENCHMARK(BM_DecodeFullPollBReply);

// The same datagram from an unlisted sender while the list is full: what
// each datagram of a flood from strangers costs.
void BM_DecodeReplyFromUnlistedSender(benchmark::State& state) {
  Decode(state, "snmpd_full_poll_b.hex", "127.0.4.99", kMaxDevices);
}

// A card that lacks an object: the header walk, and no scan.
void BM_DecodeNoSuchNameReply(benchmark::State& state) {
  Decode(state, "snmpd_full_poll_b_nosuchname.hex", "127.0.4.10", 1);
}
BENCHMARK(BM_DecodeNoSuchNameReply);
BENCHMARK(BM_DecodeReplyFromUnlistedSender);

void BM_BuildFullPollB(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<uint8_t> poll = FullPollB("public");
    benchmark::DoNotOptimize(poll.data());
  }
}
BENCHMARK(BM_BuildFullPollB);

}  // namespace
}  // namespace korval::kernel
