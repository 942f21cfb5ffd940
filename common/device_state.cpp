#include "common/device_state.h"

namespace korval {

DeviceState StateOf(const DeviceRecord& r, bool hasData) {
  if (!hasData)
    return DeviceState::NoData;
  if (r.LinkLost != 0 || r.LastReply <= 0.0)
    return DeviceState::LinkLost;
  if (r.UpsFault != 0)
    return DeviceState::Fault;
  if (r.OutputOff != 0)
    return DeviceState::OutputOff;
  if (r.BatteryLow != 0 || r.BatteryDepleted != 0)
    return DeviceState::BatteryLow;
  if (r.OnBattery != 0)
    return DeviceState::OnBattery;
  if (r.BypassActive != 0 || r.OutputMode == 1)
    return DeviceState::Bypass;
  return DeviceState::Linked;
}

}  // namespace korval
