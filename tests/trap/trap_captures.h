// Notifications as net-snmp's snmptrap and snmpinform send them (captured on
// loopback): RFC 1628's upsTrapOnBattery with upsBatteryStatus = 3 (low).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace korval::trap::testing {

// snmptrap -v1 -c public ... 1.3.6.1.2.1.33.2 127.0.0.2 6 1 "" upsBatteryStatus.0 i 3
inline constexpr std::string_view kV1OnBattery =
    "303a02010004067075626c6963a42d06072b06010201210240047f00000202010602010143030413c3301130"
    "0f060a2b060102012101020100020103";
// snmptrap -v2c -c public ... "" upsTrapOnBattery upsBatteryStatus.0 i 3
inline constexpr std::string_view kV2cOnBattery =
    "305602010104067075626c6963a7490204280a262e020100020100303b300f06082b0601020101030043030413"
    "c33017060a2b06010603010104010006092b0601020121020001300f060a2b060102012101020100020103";
// snmpinform -v2c -c public ... "" upsTrapOnBattery
inline constexpr std::string_view kV2cInform =
    "304502010104067075626c6963a638020448035a15020100020100302a300f06082b060102010103004303041"
    "3c43017060a2b06010603010104010006092b0601020121020001";

inline std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    bytes.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return bytes;
}

}  // namespace korval::trap::testing
