// The physical range of the readings: a value past its limit is unknown to
// every reader; the limit itself is still a reading.
#include <gtest/gtest.h>

#include "common/model/device_state.h"

namespace korval {
namespace {

TEST(PhysicalRange, ReadingsPastTheirLimitAreUnknown) {
  // The field is a pointer to a member of PlausibleReadings, so one loop can check voltages, load,
  // charge and temperature alike.
  struct Case {
    const char* name;
    DeviceRecord record;
    std::optional<unsigned> PlausibleReadings::*field;
    std::optional<unsigned> expected;
  };
  // Sets the kind before it calls set, so a case can put another kind in its place, as the two
  // agent cases do.
  const auto with = [](auto set) {
    DeviceRecord r;
    r.DeviceKind = kKindVantrox;
    set(r);
    return r;
  };
  // Limits are tested in pairs, the last value that counts and the first that does not: 1000 and
  // 1001 V, 250 and 251 %, 150 and 151 degrees. This pins each limit as part of the range.
  const Case cases[] = {
      {"input 1000 V", with([](DeviceRecord& r) { r.InputVoltage = 1000; }),
       &PlausibleReadings::inputVoltage, 1000u},
      {"input 1001 V", with([](DeviceRecord& r) { r.InputVoltage = 1001; }),
       &PlausibleReadings::inputVoltage, std::nullopt},
      {"output 65535 V", with([](DeviceRecord& r) { r.OutputVoltage = 65535; }),
       &PlausibleReadings::outputVoltage, std::nullopt},
      {"load 212 %", with([](DeviceRecord& r) { r.OutputLoad = 212; }), &PlausibleReadings::load,
       212u},
      {"load 250 %", with([](DeviceRecord& r) { r.OutputLoad = 250; }), &PlausibleReadings::load,
       250u},
      {"load 251 %", with([](DeviceRecord& r) { r.OutputLoad = 251; }), &PlausibleReadings::load,
       std::nullopt},
      {"card charge 100 %", with([](DeviceRecord& r) { r.BatteryCapacity = 100; }),
       &PlausibleReadings::charge, 100u},
      {"card charge 101 %", with([](DeviceRecord& r) { r.BatteryCapacity = 101; }),
       &PlausibleReadings::charge, std::nullopt},
      {"S Agent charge 200 %", with([](DeviceRecord& r) {
         // The charge limit depends on the kind: a card and an S Agent stop at 100, so 200 is
         // unknown here.
         r.DeviceKind = kKindSAgent;
         r.BatteryCapacity = 200;
       }),
       &PlausibleReadings::charge, std::nullopt},
      {"agent charge 101 is the agent's own scale", with([](DeviceRecord& r) {
         // For this kind the same 101 that is unknown on a card is passed on unchanged.
         r.DeviceKind = kKindAgent;
         r.BatteryCapacity = 101;
       }),
       &PlausibleReadings::charge, 101u},
      {"150 degrees", with([](DeviceRecord& r) { r.BatteryTemperature = 150; }),
       &PlausibleReadings::temperature, 150u},
      {"151 degrees", with([](DeviceRecord& r) { r.BatteryTemperature = 151; }),
       &PlausibleReadings::temperature, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares two optionals, so an expected nullopt is met only by an unknown reading and not by
    // 0.
    EXPECT_EQ(ReadingsOf(c.record).*c.field, c.expected);
  }
}

// EntValue1 and EntValue2 feed the first two input lines, EntValue6 the third output line, and
// EntByte1 and EntByte3 the first and third load. A line past its limit becomes unknown without
// taking its neighbours along: 230 stays although 2300 beside it is dropped.
TEST(PhysicalRange, EachLineOfAThreePhaseCardOnItsOwn) {
  DeviceRecord r;
  r.DeviceKind = kKindSAgent;
  r.EntValue1 = 230;
  r.EntValue2 = 2300;  // a tenth-volt value that was never divided
  r.EntValue6 = 1001;
  r.EntByte1 = 40;
  r.EntByte3 = 255;
  const PlausibleReadings readings = ReadingsOf(r);
  EXPECT_EQ(readings.phaseInputVoltage[0], 230u);
  EXPECT_EQ(readings.phaseInputVoltage[1], std::nullopt);
  // EntValue3 was not set. Its 0 lies within the range and so counts as a reading, not as unknown.
  EXPECT_EQ(readings.phaseInputVoltage[2], 0u);
  EXPECT_EQ(readings.phaseOutputVoltage[2], std::nullopt);
  EXPECT_EQ(readings.phaseLoad[0], 40u);
  // 255 is the largest value a byte holds and lies past the load limit of 250.
  EXPECT_EQ(readings.phaseLoad[2], std::nullopt);
}

}  // namespace
}  // namespace korval
