// "DisData.Dat": the display file that each kernel rewrites in place every
// second in its group directory, 64 device records of 80 bytes. The kernel
// writes it; the tray manager, the display program, the bridge and korvalctl
// read it, all through this header.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/formats/data_root.h"

namespace korval {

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

// The 80 bytes of a record: little-endian, reserved bytes 0.
void EncodeDeviceRecord(const DeviceRecord& record, std::span<uint8_t, kDeviceRecordSize> out);
DeviceRecord DecodeDeviceRecord(std::span<const uint8_t, kDeviceRecordSize> in);
// The 5120 bytes of the whole file.
std::array<uint8_t, kDisplayFileSize> EncodeDisplayFile(
    const std::array<DeviceRecord, kMaxDevices>& records);

// A kernel rewrites its display file every second; one that has not been
// rewritten for this long belongs to a kernel that is not running.
inline constexpr std::chrono::seconds kDisplayFileStaleAfter{5};

struct DisplayFile {
  enum class State {
    Missing,  // no file (or unreadable, or held locked): no data for any device
    Stale,    // its kernel stopped rewriting it: no data for any device
    Fresh,    // records hold what the kernel last decoded
  };
  State state = State::Missing;
  // The records read (only for Fresh; for Missing and Stale all zero).
  std::array<DeviceRecord, kMaxDevices> records{};
  // Modification time of the file, when there is one.
  std::optional<std::chrono::system_clock::time_point> modified;
  bool HasData() const { return state == State::Fresh; }
};

// Reads the display file of a group directory (ending with "/") under the
// suite's lock. A file older than staleAfter at now is Stale and gives no
// records, so a dead kernel's devices never show their last values. A file
// shorter than 5120 bytes gives its whole records; the rest read as empty.
DisplayFile ReadDisplayFile(const std::string& groupFolder,
                            std::chrono::system_clock::time_point now,
                            std::chrono::seconds staleAfter = kDisplayFileStaleAfter);

// Writes the whole display file in place (never truncated, never replaced).
bool WriteDisplayFile(const std::string& groupFolder,
                      const std::array<DeviceRecord, kMaxDevices>& records);

}  // namespace korval
