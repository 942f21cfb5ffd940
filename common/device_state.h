// The one state a person sees first for a device of a display file: the most
// serious of its conditions. The display program, korvalctl and the tray
// manager's icon all name a device's state by this rule, so they never
// disagree about a device.
#pragma once

#include <cstdint>

#include "common/display_file.h"

namespace korval {

// The most serious first.
enum class DeviceState {
  NoData,  // the group's display file is missing or its kernel stopped rewriting it
  LinkLost,
  Fault,
  OutputOff,  // the load has no power: worse than any battery condition
  BatteryLow,
  OnBattery,
  Bypass,
  Linked
};

// Fault covers the device's alarm; battery low covers a depleted battery too;
// bypass is the bypass flag or output mode 1. A device that never answered
// counts as link lost. hasData is DisplayFile::HasData() of the record's file.
DeviceState StateOf(const DeviceRecord& record, bool hasData);

// How a state is shown wherever a person sees it: the language key of its
// words (the display program's "Dsp" keys), the colour behind them (0xRRGGBB)
// and a stable name for machine readers such as the bridge's JSON.
struct StateLook {
  DeviceState state;
  const char* textKey;
  uint32_t colour;
  const char* name;
};
const StateLook& LookOf(DeviceState state);
// 0 for the most serious state, counting up in the order of DeviceState.
int Severity(DeviceState state);

}  // namespace korval
