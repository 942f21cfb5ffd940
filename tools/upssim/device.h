// The state of one simulated UPS: what it measures, what it reports over the
// agent protocol and the UPS MIB, and how it reacts to time and to commands.
// Everything here is plain data and arithmetic; time comes in as whole seconds
// from the caller, so the simulator can be driven without a real clock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korval::upssim {

enum class DeviceKind { kAgent, kVantrox, kSAgent };

// upsOutputSource values of RFC 1628.
enum class OutputSource : int {
  kOther = 1,
  kNone = 2,
  kNormal = 3,
  kBypass = 4,
  kBattery = 5,
  kBooster = 6,
  kReducer = 7
};

// upsBatteryStatus values of RFC 1628.
enum class BatteryStatus : int { kUnknown = 1, kNormal = 2, kLow = 3, kDepleted = 4 };

enum class TestKind { kNone, kGeneral, kCalibration };

// upsTestResultsSummary values of RFC 1628.
enum class TestResult : int {
  kDonePass = 1,
  kDoneWarning = 2,
  kDoneError = 3,
  kAborted = 4,
  kInProgress = 5,
  kNoTestsInitiated = 6
};

// upsWellKnownTests arcs (1.3.6.1.2.1.33.1.7.7.t).
inline constexpr int kTestNoTestsInitiated = 1;
inline constexpr int kTestAbort = 2;
inline constexpr int kTestGeneralSystems = 3;
inline constexpr int kTestQuickBattery = 4;
inline constexpr int kTestDeepCalibration = 5;

inline constexpr int kGeneralTestSeconds = 10;

// Enterprise 935 values served under 1.3.6.1.4.1.935.1.1.1: groups 8.2 (k 2..4),
// 8.3 (k 2..7) and 9.1 (k 1..11), kept in this order.
inline constexpr std::size_t kEnterpriseCount = 3 + 6 + 11;
struct EnterpriseArc {
  int group;     // 8 or 9
  int subgroup;  // 2, 3 or 1
  int item;
};
const std::array<EnterpriseArc, kEnterpriseCount>& EnterpriseArcs();

struct DeviceState {
  std::string name;  // the device's name in the scenario
  DeviceKind kind = DeviceKind::kAgent;
  std::string address;
  std::string system_name;  // sysName.0
  std::string community = "public";
  std::string model = "SIM-1500";

  bool utility_ok = true;
  int input_voltage = 230;
  int input_frequency_tenths = 500;
  int output_voltage = 230;
  int output_frequency_tenths = 500;
  int load = 25;
  double charge = 100.0;     // percent
  double runtime = 1800.0;   // seconds
  int full_runtime = 1800;   // seconds on a full battery
  int recharge_time = 3600;  // seconds from empty to full
  int low_runtime = 120;
  int temperature = 25;
  OutputSource source = OutputSource::kNormal;
  BatteryStatus battery = BatteryStatus::kNormal;
  int alarms = 0;
  int nominal_voltage = 230;
  int nominal_frequency_tenths = 500;
  bool output_on = true;
  bool output_off_by_battery = false;  // an empty battery switched the output off
  bool fault = false;
  bool alarm_a = false;
  bool alarm_b = false;
  bool condition = false;
  bool latch = false;
  TestKind test = TestKind::kNone;
  int test_seconds_left = 0;
  TestResult test_result = TestResult::kNoTestsInitiated;
  int test_id = kTestNoTestsInitiated;  // upsTestId.0
  std::string last_command;
  std::array<int, kEnterpriseCount> enterprise{};
  bool silent = false;

  DeviceState();

  bool IsSnmp() const { return kind != DeviceKind::kAgent; }
  bool OnBattery() const { return output_on && source == OutputSource::kBattery; }

  // What the device reports, after the output switch is taken into account.
  int ReportedOutputVoltage() const { return output_on ? output_voltage : 0; }
  int ReportedLoad() const { return output_on ? load : 0; }
  int ReportedOutputFrequencyTenths() const { return output_on ? output_frequency_tenths : 0; }
  OutputSource ReportedSource() const { return output_on ? source : OutputSource::kNone; }
  int ReportedCharge() const;
  int ReportedRuntime() const;
  bool ReportedCondition() const { return condition || test == TestKind::kGeneral; }

  // One second of battery, charger and test clock.
  void Tick();

  void SetUtility(bool ok);
  void StartTest(int well_known_test);
  void SwitchOutput(bool on);
};

// The 30-byte "QVTR" status reply.
std::array<std::uint8_t, 30> AgentReply(const DeviceState& state);

// State keys: the text form that the scenario file, the control command and
// `show` share. Each key reads and writes one aspect of DeviceState.
struct KeyError {
  std::string message;
};

// Sets one key; returns an error text for an unknown key, a read-only key or a
// bad value. `initial` allows the keys that only a device line may give.
std::optional<KeyError> SetKey(DeviceState& state, std::string_view key, std::string_view value,
                               bool initial);
std::optional<std::string> GetKey(const DeviceState& state, std::string_view key);
bool IsKey(std::string_view key);
// Every key with its value, in the documented order.
std::vector<std::pair<std::string, std::string>> ShowState(const DeviceState& state);

std::string_view KindName(DeviceKind kind);
std::optional<DeviceKind> ParseKind(std::string_view text);
std::string DefaultSystemName(DeviceKind kind);

}  // namespace korval::upssim
