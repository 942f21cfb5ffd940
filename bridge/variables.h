// The NUT variables of a device, made from its display-file record by one
// table (docs/bridge.md shows the same table). A variable whose value the
// record does not know is left out rather than served as 0.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bridge/devices.h"
#include "common/base/clock.h"

namespace korval::bridge {

struct NutVariable {
  std::string name;
  std::string value;
  bool number = false;  // NUMBER for GET TYPE, else STRING
};

// "OL", "OB", "LB", "RB", "BYPASS", "OFF", "TRIM", "BOOST", "ALARM", joined by blanks.
// today: the local day number, for the battery replacement date.
std::string UpsStatus(const DeviceRecord& record, int32_t today);
// What the alarms are, for ups.alarm; empty when none stands.
std::string UpsAlarm(const DeviceRecord& record);

// Every variable of a device with data, sorted by name; now is local time.
std::vector<NutVariable> DeviceVariables(const UpsDevice& device, DateTime now);

// "yyyy-mm-dd" of a day number.
std::string IsoDate(int32_t dayNumber);

}  // namespace korval::bridge
