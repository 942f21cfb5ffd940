// Decoding of device replies into the device table: agent status replies, and
// SNMP responses read by scanning for the byte patterns of the objects that
// the kernel polls. Replies are not paired with requests: any matching
// datagram from a listed address updates that device.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/base/clock.h"
#include "kernel/device_table.h"

namespace korval::kernel {

// Replies are taken whole up to one Ethernet frame; longer ones are cut here and
// so fail the completeness check.
inline constexpr size_t kMaxReplySize = 1472;

// The device list as the decoder sees it.
class DeviceDirectory {
 public:
  virtual ~DeviceDirectory() = default;
  // Device number of the first line equal to address (letter case ignored), or -1.
  virtual int FindDevice(std::string_view address) const = 0;
  virtual size_t DeviceCount() const = 0;
  // Appends a device that answered without being listed (its name is its address).
  virtual void AddDevice(const std::string& address) = 0;
};

struct ReplyTime {
  DateTime local = 0.0;  // goes to LastReply
  SteadyTime steady{};   // goes to lastReplySteady
};

// Decodes one datagram from sender (dotted IPv4 text) into table. At most
// kMaxReplySize bytes are looked at.
void DecodeReply(std::span<const uint8_t> datagram, const std::string& sender, const ReplyTime& now,
                 DeviceTable& table, DeviceDirectory& devices);

}  // namespace korval::kernel
