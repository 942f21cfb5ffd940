// Datagrams from the network into the reply decoder. Input: one byte that
// chooses the situation, then the datagram.
//   bits 0-1  sender: 0 device 0, 1 device 2, 2 and 3 two senders that are not listed
//   bit 2     the list holds 64 devices instead of 3
// Every datagram is decoded twice, so that a sender learned by the first one
// is decoded as a listed device by the second, and the fields that count on
// their own previous value see one.
//
// Beyond crashes, each decode must keep to what a datagram may change: the
// sender's record only, never its LinkLost, OutputOff, PollCount or BatteryDate,
// both reply times together, and at most one device learned, only while the
// list has room and only when the sender was not listed.
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/decoder.h"
#include "kernel/device_table.h"
#include "tests/fuzz/fuzz_support.h"

namespace korval::kernel {
namespace {

class FakeDirectory final : public DeviceDirectory {
 public:
  int FindDevice(std::string_view address) const override {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (SameIgnoringCase(lines[i], address))
        return static_cast<int>(i);
    }
    return -1;
  }
  size_t DeviceCount() const override { return lines.size(); }
  void AddDevice(const std::string& address) override {
    KORVAL_FUZZ_REQUIRE(lines.size() < kMaxDevices);
    KORVAL_FUZZ_REQUIRE(FindDevice(address) == -1);
    lines.push_back(address);
    ++added;
  }

  std::vector<std::string> lines;
  int added = 0;

 private:
  static bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
      return false;
    for (size_t i = 0; i < a.size(); ++i) {
      const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
      if (lower(a[i]) != lower(b[i]))
        return false;
    }
    return true;
  }
};

constexpr std::array<const char*, 4> kSenders{"10.0.0.1", "10.0.0.3", "10.0.0.77", "192.168.1.200"};

std::array<uint8_t, kDeviceRecordSize> Bytes(const DeviceRecord& record) {
  std::array<uint8_t, kDeviceRecordSize> out{};
  EncodeDeviceRecord(record, out);
  return out;
}

void DecodeAndCheck(std::span<const uint8_t> datagram, const std::string& sender,
                    const ReplyTime& now, DeviceTable& table, FakeDirectory& devices) {
  const DeviceTable before = table;
  const size_t countBefore = devices.DeviceCount();
  const bool listedBefore = devices.FindDevice(sender) != -1;
  devices.added = 0;

  DecodeReply(datagram, sender, now, table, devices);

  KORVAL_FUZZ_REQUIRE(devices.added <= 1);
  KORVAL_FUZZ_REQUIRE(devices.DeviceCount() == countBefore + static_cast<size_t>(devices.added));
  KORVAL_FUZZ_REQUIRE(!(listedBefore && devices.added == 1));

  const int d = devices.FindDevice(sender);
  for (size_t i = 0; i < kMaxDevices; ++i) {
    const DeviceRecord& was = before.records[i];
    const DeviceRecord& is = table.records[i];
    if (static_cast<int>(i) != d) {
      KORVAL_FUZZ_REQUIRE(Bytes(was) == Bytes(is));
      KORVAL_FUZZ_REQUIRE(before.lastReplySteady[i] == table.lastReplySteady[i]);
      continue;
    }
    KORVAL_FUZZ_REQUIRE(is.LinkLost == was.LinkLost);
    KORVAL_FUZZ_REQUIRE(is.OutputOff == was.OutputOff);
    KORVAL_FUZZ_REQUIRE(is.PollCount == was.PollCount);
    KORVAL_FUZZ_REQUIRE(is.BatteryDate == was.BatteryDate);
    KORVAL_FUZZ_REQUIRE(is.DeviceKind <= kKindSAgent);
    KORVAL_FUZZ_REQUIRE(is.BatteryTemperature <= 80);
    KORVAL_FUZZ_REQUIRE(is.AgentCondition <= 1);
    const bool stamped = table.lastReplySteady[i] != before.lastReplySteady[i];
    KORVAL_FUZZ_REQUIRE(!stamped || table.lastReplySteady[i] == now.steady);
    KORVAL_FUZZ_REQUIRE(stamped == (is.LastReply != was.LastReply));
  }
}

}  // namespace
}  // namespace korval::kernel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korval;
  using namespace korval::kernel;
  if (size == 0)
    return 0;
  const uint8_t choice = data[0];
  const std::string sender = kSenders[choice & 3];
  const size_t listed = (choice & 4) != 0 ? kMaxDevices : 3;

  FakeDirectory devices;
  for (size_t i = 0; i < listed; ++i)
    devices.lines.push_back("10.0.0." + std::to_string(i + 1));

  // Values the decoder must never write, so that a stray write shows.
  DeviceTable table{};
  for (DeviceRecord& record : table.records) {
    record.LinkLost = 1;
    record.OutputOff = 1;
    record.PollCount = 0xA5;
    record.BatteryDate = 46000;
  }

  const std::span<const uint8_t> datagram(data + 1, size - 1);
  ReplyTime now{45292.5, SteadyTime(std::chrono::hours(2))};
  DecodeAndCheck(datagram, sender, now, table, devices);
  now = {45292.75, SteadyTime(std::chrono::hours(3))};
  DecodeAndCheck(datagram, sender, now, table, devices);
  return 0;
}
