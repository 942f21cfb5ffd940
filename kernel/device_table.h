// The kernel's picture of its devices: 64 device records whose 80-byte layout
// is also the layout of "DisData.Dat", which display programs read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "common/clock.h"

namespace korval::kernel {

inline constexpr size_t kMaxDevices = 64;
inline constexpr size_t kDeviceRecordSize = 80;
inline constexpr size_t kDisplayFileSize = kMaxDevices * kDeviceRecordSize;  // 5120

enum DeviceKind : uint8_t {
  kKindUnidentified = 0,
  kKindAgent = 1,    // answers agent polls on UDP port 2601
  kKindVantrox = 2,  // SNMP card, system name ends with "vantrox"
  kKindSAgent = 3,   // SNMP card, system name ends with "S Agent"
};

struct DeviceRecord {
  uint16_t InputVoltage = 0;
  uint16_t OutputVoltage = 0;
  uint16_t RuntimeRemaining = 0;
  uint8_t OutputLoad = 0;
  uint8_t BatteryCapacity = 0;
  uint16_t InputFrequency = 0;
  uint16_t OutputFrequency = 0;
  uint8_t BatteryTemperature = 0;
  uint8_t BoostBuck = 0;
  uint8_t OutputMode = 0;
  uint8_t BypassActive = 0;
  uint8_t OnBattery = 0;
  uint8_t BatteryLow = 0;
  uint8_t AgentAlarmA = 0;
  uint8_t AgentAlarmB = 0;
  uint8_t BatteryDepleted = 0;
  uint8_t UpsFault = 0;
  uint8_t AgentLatch = 0;
  uint8_t AgentCondition = 0;
  uint8_t DeviceKind = kKindUnidentified;
  uint16_t BatteryDate = 0;
  DateTime LastReply = 0.0;
  uint16_t EntValue1 = 0;
  uint16_t EntValue2 = 0;
  uint16_t EntValue3 = 0;
  uint16_t EntValue4 = 0;
  uint16_t EntValue5 = 0;
  uint16_t EntValue6 = 0;
  uint8_t EntByte1 = 0;
  uint8_t EntByte2 = 0;
  uint8_t EntByte3 = 0;
  uint8_t EntStatus1 = 0;
  uint8_t EntStatus2 = 0;
  uint8_t EntStatusCount = 0;
  std::array<uint8_t, 8> EntAlarm{};  // EntAlarm4 .. EntAlarm11
  uint8_t LinkLost = 0;
  uint8_t PollCount = 0;
  uint8_t OutputOff = 0;
};

struct DeviceTable {
  std::array<DeviceRecord, kMaxDevices> records{};
  // When the last reply was accepted, on the monotonic clock; the link check and
  // the data-log freshness measure ages from here, so a wall-clock jump cannot
  // fake a lost link. Empty until the first reply.
  std::array<std::optional<SteadyTime>, kMaxDevices> lastReplySteady{};
};

// The 80 bytes of a record: little-endian, reserved bytes 0.
void EncodeDeviceRecord(const DeviceRecord& record, std::span<uint8_t, kDeviceRecordSize> out);
DeviceRecord DecodeDeviceRecord(std::span<const uint8_t, kDeviceRecordSize> in);
// The 5120 bytes of "DisData.Dat".
std::array<uint8_t, kDisplayFileSize> EncodeDeviceTable(const DeviceTable& table);

}  // namespace korval::kernel
