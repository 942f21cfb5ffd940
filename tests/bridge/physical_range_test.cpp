// Readings outside their physical range are neither served to NUT clients nor
// exposed to Prometheus: a forged or faulty reply must not look measured.
#include "bridge/metrics.h"
#include "bridge/variables.h"
#include "tests/bridge/bridge_fixture.h"

namespace korval::bridge::testing {
namespace {

// Returns the value of the first variable with exactly this name. A missing one gives "(none)"
// rather than an empty string, so absence can't be confused with a variable whose value is empty.
std::string Find(const std::vector<NutVariable>& variables, const char* name) {
  for (const auto& v : variables) {
    if (v.name == name)
      return v.value;
  }
  return "(none)";
}

TEST(PhysicalRange, ImplausibleReadingsAreLeftOutOfVariablesAndMetrics) {
  UpsDevice device;
  device.hasData = true;
  device.upsName = "ups";
  device.displayName = "ups";
  // The same time is passed to DeviceVariables below, so the record has no age that could explain
  // a missing reading.
  device.record = Answering(46000.5);
  device.record.DeviceKind = kKindSAgent;
  device.record.OutputLoad = 251;
  device.record.InputVoltage = 6553;
  // The one plausible reading among the bad ones, as a control for both outputs.
  device.record.OutputVoltage = 230;
  device.record.BatteryCapacity = 180;
  device.record.BatteryTemperature = 200;
  device.record.EntValue4 = 5000;

  const auto variables = DeviceVariables(device, 46000.5);
  for (const char* gone : {"ups.load", "input.voltage", "battery.charge", "battery.temperature",
                           "output.L1-N.voltage"}) {
    EXPECT_EQ(Find(variables, gone), "(none)") << gone;
  }
  // Shows that bad readings are dropped one by one; an empty list would pass the loop above too.
  EXPECT_EQ(Find(variables, "output.voltage"), "230");

  DeviceView view;
  view.devices.push_back(device);
  const std::string text = MetricsText(view, BridgeCounters{});
  // The brace ties each search to a sample with labels, so a HELP or TYPE line with the bare name
  // wouldn't match.
  for (const char* gone :
       {"korval_ups_load_percent{", "korval_ups_input_voltage_volts{",
        "korval_ups_battery_charge_percent{", "korval_ups_battery_temperature_celsius{"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
  EXPECT_NE(text.find("korval_ups_output_voltage_volts{"), std::string::npos);
}

}  // namespace
}  // namespace korval::bridge::testing
