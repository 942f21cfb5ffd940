// Evaluation of one device per tick: the link check, the event tests in their
// fixed order ("last wins"), the clearings, and the new status snapshot.
#pragma once

#include <array>
#include <cstdint>

#include "common/model/event_codes.h"
#include "kernel/device_table.h"

namespace korval::kernel {

// The watched flags as they were at the end of the device's previous evaluation:
// LinkLost, OnBattery, UpsFault, BatteryLow, BatteryDepleted, AgentAlarmA,
// AgentAlarmB, EntStatusCount, EntAlarm4..11, AgentCondition, BypassActive, OutputOff.
using StatusSnapshot = std::array<uint8_t, 19>;

StatusSnapshot TakeSnapshot(const DeviceRecord& record);

// Link check (linkTimedOut: the last reply is older than the link time-out),
// event detection and clearings on record, then the snapshot update. Returns
// the event code (kNoEvent for none). Recording, the settle countdown and the advance
// to the next device are the caller's.
uint8_t EvaluateDevice(DeviceRecord& record, StatusSnapshot& snapshot, bool linkTimedOut);

}  // namespace korval::kernel
