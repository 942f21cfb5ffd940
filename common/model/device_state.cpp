/*
 * Reduces a device's record to the one state to show, gives that state its words, colour and rank,
 * and drops readings outside their physical ranges. StateOf tests the conditions from the most
 * serious down and the first match wins; LookOf and Severity take such a state. ReadingsOf works
 * apart from them, passing each raw value through the Plausible functions. Nothing is kept between
 * calls.
 */
#include "common/model/device_state.h"

namespace korval {

DeviceState StateOf(const DeviceRecord& r, bool hasData) {
  if (!hasData)
    return DeviceState::NoData;
  // A lost link hides every flag tested below: a record with both LinkLost and UpsFault set gives
  // LinkLost.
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
  if (OnBypass(r))
    return DeviceState::Bypass;
  return DeviceState::Linked;
}

namespace {

// Rows are found by their state, not by position, so Stale need not stand where the enum has it.
// The first row is also LookOf's fallback.
constexpr StateLook kStates[] = {
    {DeviceState::NoData, "Dsp37", 0xd0d0d0, "noData"},
    {DeviceState::LinkLost, "Dsp35", 0x9e9e9e, "linkLost"},
    {DeviceState::Stale, "Dsp38", 0xbcaaa4, "stale"},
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
  // Stale is last in the enum, so the cast alone would give 8, behind Linked with 7; as LinkLost
  // it ranks 1.
  if (state == DeviceState::Stale)
    return Severity(DeviceState::LinkLost);
  return static_cast<int>(state);
}

}  // namespace korval

namespace korval {
namespace {

std::optional<unsigned> AtMost(unsigned value, unsigned limit) {
  // The limit itself passes, and a value above it is dropped, not clamped: with 250, 251 becomes
  // nullopt.
  if (value > limit)
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<unsigned> PlausibleVolts(unsigned volts) {
  return AtMost(volts, kMaxVolts);
}

std::optional<unsigned> PlausibleLoadPercent(unsigned percent) {
  return AtMost(percent, kMaxLoadPercent);
}

std::optional<unsigned> PlausibleTemperature(unsigned celsius) {
  return AtMost(celsius, kMaxTemperatureCelsius);
}

std::optional<unsigned> PlausibleCharge(unsigned charge, uint8_t deviceKind) {
  if (deviceKind == kKindVantrox || deviceKind == kKindSAgent)
    return AtMost(charge, kMaxChargePercent);
  return charge;
}

PlausibleReadings ReadingsOf(const DeviceRecord& r) {
  PlausibleReadings out;
  out.inputVoltage = PlausibleVolts(r.InputVoltage);
  out.outputVoltage = PlausibleVolts(r.OutputVoltage);
  out.load = PlausibleLoadPercent(r.OutputLoad);
  out.charge = PlausibleCharge(r.BatteryCapacity, r.DeviceKind);
  out.temperature = PlausibleTemperature(r.BatteryTemperature);
  // One index is the same line in all three arrays: index 1 reads EntValue2, EntValue5 and
  // EntByte2.
  const uint16_t inputs[3] = {r.EntValue1, r.EntValue2, r.EntValue3};
  const uint16_t outputs[3] = {r.EntValue4, r.EntValue5, r.EntValue6};
  const uint8_t loads[3] = {r.EntByte1, r.EntByte2, r.EntByte3};
  for (size_t line = 0; line < 3; ++line) {
    out.phaseInputVoltage[line] = PlausibleVolts(inputs[line]);
    out.phaseOutputVoltage[line] = PlausibleVolts(outputs[line]);
    out.phaseLoad[line] = PlausibleLoadPercent(loads[line]);
  }
  return out;
}

}  // namespace korval
