// The traps a simulated card sends when its state changes, as RFC 1628 names
// them: upsTrapOnBattery when it goes on battery, upsTrapAlarmEntryAdded or
// upsTrapAlarmEntryRemoved for any other change of what a monitor watches
// (the way back to utility, a low battery, a fault, the output switched).
// Encoded as SNMPv1 Trap-PDUs or SNMPv2c SNMPv2-Trap PDUs; the runner sends
// them from the device's own address to the receiver given with --trap-sink.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/upssim/device.h"

namespace korval::upssim {

enum class UpsTrap : std::uint32_t { kOnBattery = 1, kAlarmEntryAdded = 3, kAlarmEntryRemoved = 4 };

// What a monitor watches; a trap goes out when it changes.
struct TrapView {
  bool on_battery = false;
  bool battery_low = false;
  bool fault = false;
  bool output_on = true;
  int alarms = 0;
  bool operator==(const TrapView&) const = default;
};
TrapView ViewOf(const DeviceState& device);
// The trap for a change from before to after; nullopt when nothing watched changed.
std::optional<UpsTrap> TrapFor(const TrapView& before, const TrapView& after);

// version 0: SNMPv1, 1: SNMPv2c. uptime in hundredths of a second.
std::vector<std::uint8_t> EncodeUpsTrap(int version, const std::string& community, UpsTrap trap,
                                        const std::string& agentAddress, std::uint32_t uptime,
                                        std::uint32_t requestId, const DeviceState& device);

// "host:port" of a loopback address; nullopt otherwise.
struct TrapSink {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<TrapSink> ParseTrapSink(const std::string& text);

}  // namespace korval::upssim
