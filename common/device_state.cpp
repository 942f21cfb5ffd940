#include "common/device_state.h"

namespace korval {

DeviceState StateOf(const DeviceRecord& r, bool hasData) {
  if (!hasData)
    return DeviceState::NoData;
  // The link is tested before the device's own flags: with the link lost, a set UpsFault is still
  // reported as LinkLost.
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

namespace {

constexpr StateLook kStates[] = {
    {DeviceState::NoData, "Dsp37", 0xd0d0d0, "noData"},
    {DeviceState::LinkLost, "Dsp35", 0x9e9e9e, "linkLost"},
    {DeviceState::Fault, "Dsp33", 0xe53935, "fault"},
    {DeviceState::OutputOff, "Dsp36", 0xab47bc, "outputOff"},
    {DeviceState::BatteryLow, "Dsp32", 0xff7043, "batteryLow"},
    {DeviceState::OnBattery, "Dsp31", 0xffca28, "onBattery"},
    {DeviceState::Bypass, "Dsp34", 0x42a5f5, "bypass"},
    {DeviceState::Linked, "Dsp30", 0x66bb6a, "linked"},
};

}  // namespace

const StateLook& LookOf(DeviceState state) {
  for (const StateLook& look : kStates) {
    if (look.state == state)
      return look;
  }
  return kStates[0];
}

int Severity(DeviceState state) {
  return static_cast<int>(state);
}

}  // namespace korval
