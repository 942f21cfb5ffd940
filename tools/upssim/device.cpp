/*
 * Reads and writes a DeviceState through text keys, moves it on second by second and packs it into
 * the 30-byte status reply. SetKey, GetKey, IsKey and ShowState all work from the one table that
 * Keys() builds, so a key added there appears in each of them. Tick, SetUtility, StartTest and
 * SwitchOutput act on the same few fields, chiefly source, output_on, battery and test, and
 * output_off_by_battery carries a shutdown from Tick to the later return of the mains. AgentReply
 * takes output values through the Reported methods, so a switched-off output reads as zero while
 * the stored values survive. Nothing here takes a lock.
 */
#include "tools/upssim/device.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace korval::upssim {

namespace {

// The position in this table is also the index into DeviceState::enterprise and decides the key
// names, so reordering entries means changing the index constants below and the constructor too.
constexpr std::array<EnterpriseArc, kEnterpriseCount> kEnterpriseArcs = {{
    {8, 2, 2},  {8, 2, 3},  {8, 2, 4},  // input voltage per phase
    {8, 3, 2},  {8, 3, 3},  {8, 3, 4},  // output voltage per phase
    {8, 3, 5},  {8, 3, 6},  {8, 3, 7},  // output load per phase
    {9, 1, 1},  {9, 1, 2},  {9, 1, 3},  // battery temperature, status
    {9, 1, 4},  {9, 1, 5},  {9, 1, 6}, {9, 1, 7}, {9, 1, 8}, {9, 1, 9},  // alarm flags
    {9, 1, 10}, {9, 1, 11},
}};

// These are positions in kEnterpriseArcs, not arc numbers: 6 is the entry {8, 3, 5} and 9 is {9,
// 1, 1}.
constexpr std::size_t kFirstInputPhase = 0;
constexpr std::size_t kFirstOutputLoad = 6;
constexpr std::size_t kEnterpriseTemperature = 9;
constexpr std::size_t kMaxModelSize = 16;

std::optional<long> ParseInteger(std::string_view text) {
  long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it can't use, so the end check is what refuses "12a".
  // It takes no leading blank or plus sign, and a number too large for long comes back as an error
  // in ec.
  if (text.empty() || ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

// "50", "49.9": a number with at most one decimal, as tenths.
std::optional<long> ParseTenths(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) {
    const auto whole = ParseInteger(text);
    // The upper bound is checked before the multiplication by ten, so the product can't overflow.
    if (!whole || *whole < 0 || *whole > 100000) {
      return std::nullopt;
    }
    return *whole * 10;
  }
  const auto whole = ParseInteger(text.substr(0, dot));
  const std::string_view fraction = text.substr(dot + 1);
  // Exactly one digit must follow the dot: "49.9" gives 49 * 10 + 9 = 499, while "50." and "49.95"
  // are refused.
  if (!whole || *whole < 0 || *whole > 100000 || fraction.size() != 1 || fraction[0] < '0' ||
      fraction[0] > '9') {
    return std::nullopt;
  }
  return *whole * 10 + (fraction[0] - '0');
}

// Expects a value of zero or more, which the setters ensure: 499 becomes "49.9" and 500 becomes
// "50.0". The decimal is written even when it is zero.
std::string TenthsText(int tenths) {
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// Texts that end up in snmpd.conf or in SNMP values: printable ASCII, no quote,
// no blank at either end (snmpd would trim it and serve something else).
bool IsPlainText(std::string_view text, std::size_t max_size) {
  // The empty check has to come first, because front() and back() are undefined on an empty view.
  if (text.empty() || text.size() > max_size || text.front() == ' ' || text.back() == ' ') {
    return false;
  }
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
}

bool IsCommunityText(std::string_view text) {
  return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

// Pairs enum values with their text and searches the list in both directions. N is written out at
// each use below; if it were larger than the number of entries, the rest would be zero values with
// empty names.
template <typename Enum, std::size_t N>
struct EnumNames {
  std::array<std::pair<Enum, std::string_view>, N> names;
  std::string_view Name(Enum value) const {
    for (const auto& [v, n] : names) {
      if (v == value) {
        return n;
      }
    }
    // Reached when a value has no entry in the table, for example after an enumerator was added
    // without a name.
    return "?";
  }
  std::optional<Enum> Parse(std::string_view text) const {
    for (const auto& [v, n] : names) {
      if (n == text) {
        return v;
      }
    }
    return std::nullopt;
  }
};

constexpr EnumNames<OutputSource, 7> kSourceNames{{{
    {OutputSource::kOther, "other"},
    {OutputSource::kNone, "none"},
    {OutputSource::kNormal, "normal"},
    {OutputSource::kBypass, "bypass"},
    {OutputSource::kBattery, "battery"},
    {OutputSource::kBooster, "booster"},
    {OutputSource::kReducer, "reducer"},
}}};

constexpr EnumNames<BatteryStatus, 4> kBatteryNames{{{
    {BatteryStatus::kUnknown, "unknown"},
    {BatteryStatus::kNormal, "normal"},
    {BatteryStatus::kLow, "low"},
    {BatteryStatus::kDepleted, "depleted"},
}}};

constexpr EnumNames<TestKind, 3> kTestNames{{{
    {TestKind::kNone, "none"},
    {TestKind::kGeneral, "general"},
    {TestKind::kCalibration, "calibration"},
}}};

constexpr EnumNames<TestResult, 6> kResultNames{{{
    {TestResult::kDonePass, "donePass"},
    {TestResult::kDoneWarning, "doneWarning"},
    {TestResult::kDoneError, "doneError"},
    {TestResult::kAborted, "aborted"},
    {TestResult::kInProgress, "inProgress"},
    {TestResult::kNoTestsInitiated, "noTestsInitiated"},
}}};

constexpr EnumNames<DeviceKind, 3> kKindNames{{{
    {DeviceKind::kAgent, "agent"},
    {DeviceKind::kVantrox, "vantrox"},
    {DeviceKind::kSAgent, "sagent"},
}}};

using Getter = std::string (*)(const DeviceState&);
using Setter = std::optional<KeyError> (*)(DeviceState&, std::string_view);

// kInitialOnly keys can be set only while SetKey is called with initial true; afterwards they are
// refused like read-only ones.
enum class Access { kReadOnly, kInitialOnly, kReadWrite };

// get and set are plain function pointers, so the lambdas in the table must not capture anything.
// name is only a view, and the text behind it has to outlive the table.
struct Key {
  std::string_view name;
  Access access;
  Getter get;
  Setter set;
};

// The text is the second half of a sentence. SetKey puts the key in front, so a load of 300 gives:
// key "load" expects a whole number from 0 to 255.
std::optional<KeyError> Bad(std::string_view what) {
  return KeyError{std::string(what)};
}

// Integer keys share one setter shape; the range is the only difference.
template <auto Member, long Min, long Max>
std::optional<KeyError> SetInt(DeviceState& s, std::string_view v) {
  const auto n = ParseInteger(v);
  // The range is checked while the number is still a long. Min and Max must fit in an int for the
  // cast below to keep the value.
  if (!n || *n < Min || *n > Max) {
    return Bad("expects a whole number from " + std::to_string(Min) + " to " + std::to_string(Max));
  }
  s.*Member = static_cast<int>(*n);
  return std::nullopt;
}

template <auto Member>
std::string GetInt(const DeviceState& s) {
  return std::to_string(s.*Member);
}

template <auto Member>
std::optional<KeyError> SetTenths(DeviceState& s, std::string_view v) {
  const auto n = ParseTenths(v);
  // The limit is in tenths, so 1000 stands for 100.0 Hz.
  if (!n || *n > 1000) {
    return Bad("expects a frequency in Hz from 0 to 100.0, at most one decimal");
  }
  s.*Member = static_cast<int>(*n);
  return std::nullopt;
}

template <auto Member>
std::string GetTenths(const DeviceState& s) {
  return TenthsText(s.*Member);
}

template <auto Member>
std::optional<KeyError> SetFlag(DeviceState& s, std::string_view v) {
  if (v != "0" && v != "1") {
    return Bad("expects 0 or 1");
  }
  s.*Member = v == "1";
  return std::nullopt;
}

template <auto Member>
std::string GetFlag(const DeviceState& s) {
  return s.*Member ? "1" : "0";
}

// The index is a template parameter because a Setter has no room for an extra argument; each array
// element thus gets a function of its own.
template <std::size_t Index>
std::optional<KeyError> SetEnterprise(DeviceState& s, std::string_view v) {
  const auto n = ParseInteger(v);
  // The kernel reads these as integers of one or two value bytes.
  if (!n || *n < 0 || *n > 32767) {
    return Bad("expects a whole number from 0 to 32767");
  }
  s.enterprise[Index] = static_cast<int>(*n);
  return std::nullopt;
}

template <std::size_t Index>
std::string GetEnterprise(const DeviceState& s) {
  return std::to_string(s.enterprise[Index]);
}

// Fills the set pointer of read-only keys so that it is never null. SetKey refuses such keys by
// their access before it would call this.
std::optional<KeyError> NotSettable(DeviceState&, std::string_view) {
  return Bad("is read-only");
}

// Expands to one getter and setter pair per index, in order, so entry i belongs to enterprise[i].
template <std::size_t... I>
constexpr auto EnterpriseKeys(std::index_sequence<I...>) {
  return std::array<std::pair<Getter, Setter>, sizeof...(I)>{
      std::pair<Getter, Setter>{&GetEnterprise<I>, &SetEnterprise<I>}...};
}

const std::vector<Key>& Keys() {
  // Built once, on the first call, and constant from then on, which is why FindKey can hand out
  // pointers into it. The order of entries is the order ShowState prints.
  static const std::vector<Key> keys = [] {
    std::vector<Key> k = {
        {"kind", Access::kReadOnly,
         [](const DeviceState& s) { return std::string(KindName(s.kind)); }, &NotSettable},
        {"address", Access::kReadOnly, [](const DeviceState& s) { return s.address; },
         &NotSettable},
        {"name", Access::kInitialOnly, [](const DeviceState& s) { return s.system_name; },
         [](DeviceState& s, std::string_view v) -> std::optional<KeyError> {
           if (!IsPlainText(v, 64)) {
             return Bad("expects 1 to 64 printable characters without quotes or outer blanks");
           }
           s.system_name = std::string(v);
           return std::nullopt;
         }},
        {"community", Access::kInitialOnly, [](const DeviceState& s) { return s.community; },
         [](DeviceState& s, std::string_view v) -> std::optional<KeyError> {
           if (!IsCommunityText(v)) {
             return Bad("expects 1 to 32 letters, digits, '.', '_' or '-'");
           }
           s.community = std::string(v);
           return std::nullopt;
         }},
        {"model", Access::kReadWrite, [](const DeviceState& s) { return s.model; },
         [](DeviceState& s, std::string_view v) -> std::optional<KeyError> {
           // The kernel ignores replies longer than 511 bytes; with 16 characters the
           // reply to its full poll B stays within that whatever the other values
           // are (509 bytes at most with a 6-character community).
           if (!IsPlainText(v, kMaxModelSize)) {
             return Bad("expects 1 to 16 printable characters without quotes or outer blanks");
           }
           s.model = std::string(v);
           return std::nullopt;
         }},
        {"utility", Access::kReadWrite,
         [](const DeviceState& s) { return std::string(s.utility_ok ? "ok" : "fail"); },
         [](DeviceState& s, std::string_view v) -> std::optional<KeyError> {
           if (v != "ok" && v != "fail") {
             return Bad("expects ok or fail");
           }
           // This changes more than one field: SetUtility also overwrites the input voltage, input
           // frequency, source and input phases. Keys for those values must therefore be set after
           // this one if they are to last.
           s.SetUtility(v == "ok");
           return std::nullopt;
         }},
        {"input_voltage", Access::kReadWrite, &GetInt<&DeviceState::input_voltage>,
         &SetInt<&DeviceState::input_voltage, 0, 1000>},
        {"input_frequency", Access::kReadWrite, &GetTenths<&DeviceState::input_frequency_tenths>,
         &SetTenths<&DeviceState::input_frequency_tenths>},
        {"output_voltage", Access::kReadWrite, &GetInt<&DeviceState::output_voltage>,
         &SetInt<&DeviceState::output_voltage, 0, 1000>},
        {"output_frequency", Access::kReadWrite, &GetTenths<&DeviceState::output_frequency_tenths>,
         &SetTenths<&DeviceState::output_frequency_tenths>},
        {"load", Access::kReadWrite, &GetInt<&DeviceState::load>,
         &SetInt<&DeviceState::load, 0, 255>},
        {"charge", Access::kReadWrite,
         [](const DeviceState& s) { return std::to_string(s.ReportedCharge()); },
         [](DeviceState& s, std::string_view v) -> std::optional<KeyError> {
           const auto n = ParseInteger(v);
           if (!n || *n < 0 || *n > 100) {
             return Bad("expects a whole number from 0 to 100");
           }
           // Only the charge changes; runtime keeps its value, and the ratio between the two is
           // whatever the caller has set. Tick works with any such ratio.
           s.charge = static_cast<double>(*n);
           return std::nullopt;
         }},
        {"runtime", Access::kReadWrite,
         [](const DeviceState& s) { return std::to_string(s.ReportedRuntime()); },
         [](DeviceState& s, std::string_view v) -> std::optional<KeyError> {
           const auto n = ParseInteger(v);
           if (!n || *n < 0 || *n > 65535) {
             return Bad("expects a whole number of seconds from 0 to 65535");
           }
           s.runtime = static_cast<double>(*n);
           return std::nullopt;
         }},
        {"full_runtime", Access::kReadWrite, &GetInt<&DeviceState::full_runtime>,
         &SetInt<&DeviceState::full_runtime, 1, 65535>},
        {"recharge_time", Access::kReadWrite, &GetInt<&DeviceState::recharge_time>,
         &SetInt<&DeviceState::recharge_time, 1, 1000000>},
        {"low_runtime", Access::kReadWrite, &GetInt<&DeviceState::low_runtime>,
         &SetInt<&DeviceState::low_runtime, 0, 65535>},
        {"temperature", Access::kReadWrite, &GetInt<&DeviceState::temperature>,
         &SetInt<&DeviceState::temperature, -40, 127>},
        {"source", Access::kReadWrite,
         [](const DeviceState& s) { return std::string(kSourceNames.Name(s.source)); },
         [](DeviceState& s, std::string_view v) -> std::optional<KeyError> {
           const auto source = kSourceNames.Parse(v);
           if (!source) {
             return Bad("expects other, none, normal, bypass, battery, booster or reducer");
           }
           s.source = *source;
           return std::nullopt;
         }},
        {"battery", Access::kReadWrite,
         [](const DeviceState& s) { return std::string(kBatteryNames.Name(s.battery)); },
         [](DeviceState& s, std::string_view v) -> std::optional<KeyError> {
           const auto battery = kBatteryNames.Parse(v);
           if (!battery) {
             return Bad("expects unknown, normal, low or depleted");
           }
           s.battery = *battery;
           return std::nullopt;
         }},
        {"alarms", Access::kReadWrite, &GetInt<&DeviceState::alarms>,
         &SetInt<&DeviceState::alarms, 0, 255>},
        {"nominal_voltage", Access::kReadWrite, &GetInt<&DeviceState::nominal_voltage>,
         &SetInt<&DeviceState::nominal_voltage, 0, 1000>},
        {"nominal_frequency", Access::kReadWrite,
         &GetTenths<&DeviceState::nominal_frequency_tenths>,
         &SetTenths<&DeviceState::nominal_frequency_tenths>},
        {"output", Access::kReadWrite,
         [](const DeviceState& s) { return std::string(s.output_on ? "on" : "off"); },
         [](DeviceState& s, std::string_view v) -> std::optional<KeyError> {
           if (v != "on" && v != "off") {
             return Bad("expects on or off");
           }
           // Goes through SwitchOutput instead of writing output_on, so that an output switched
           // off by hand isn't taken for one that the empty battery switched off.
           s.SwitchOutput(v == "on");
           return std::nullopt;
         }},
        {"fault", Access::kReadWrite, &GetFlag<&DeviceState::fault>, &SetFlag<&DeviceState::fault>},
        {"alarm_a", Access::kReadWrite, &GetFlag<&DeviceState::alarm_a>,
         &SetFlag<&DeviceState::alarm_a>},
        {"alarm_b", Access::kReadWrite, &GetFlag<&DeviceState::alarm_b>,
         &SetFlag<&DeviceState::alarm_b>},
        {"condition", Access::kReadWrite, &GetFlag<&DeviceState::condition>,
         &SetFlag<&DeviceState::condition>},
        {"latch", Access::kReadWrite, &GetFlag<&DeviceState::latch>, &SetFlag<&DeviceState::latch>},
        {"test", Access::kReadOnly,
         [](const DeviceState& s) { return std::string(kTestNames.Name(s.test)); }, &NotSettable},
        {"test_result", Access::kReadOnly,
         [](const DeviceState& s) { return std::string(kResultNames.Name(s.test_result)); },
         &NotSettable},
        {"last_command", Access::kReadOnly, [](const DeviceState& s) { return s.last_command; },
         &NotSettable},
    };
    static constexpr auto enterprise = EnterpriseKeys(std::make_index_sequence<kEnterpriseCount>());
    // Must be static, since each Key keeps only a view of its name. With a local array those views
    // would dangle as soon as the table was built. The first entry, {8, 2, 2}, becomes "ent8.2.2".
    static const std::array<std::string, kEnterpriseCount> names = [] {
      std::array<std::string, kEnterpriseCount> n;
      for (std::size_t i = 0; i < kEnterpriseCount; ++i) {
        const auto& arc = kEnterpriseArcs[i];
        n[i] = "ent" + std::to_string(arc.group) + "." + std::to_string(arc.subgroup) + "." +
               std::to_string(arc.item);
      }
      return n;
    }();
    for (std::size_t i = 0; i < kEnterpriseCount; ++i) {
      k.push_back({names[i], Access::kReadWrite, enterprise[i].first, enterprise[i].second});
    }
    k.push_back({"silent", Access::kReadWrite, &GetFlag<&DeviceState::silent>,
                 &SetFlag<&DeviceState::silent>});
    return k;
  }();
  return keys;
}

const Key* FindKey(std::string_view name) {
  for (const auto& key : Keys()) {
    if (key.name == name) {
      return &key;
    }
  }
  return nullptr;
}

// Writes the three input phases, in tenths of a volt, so callers pass 2300 for 230 V.
void SetEnterpriseInputs(DeviceState& s, int tenths_of_volt) {
  for (std::size_t i = kFirstInputPhase; i < kFirstInputPhase + 3; ++i) {
    s.enterprise[i] = tenths_of_volt;
  }
}

}  // namespace

const std::array<EnterpriseArc, kEnterpriseCount>& EnterpriseArcs() {
  return kEnterpriseArcs;
}

// Brings the enterprise values in line with the member defaults: 2300 tenths match the 230 V of
// input and output, and 25 matches the load. Entries not set here stay 0 from the member
// initialiser.
DeviceState::DeviceState() {
  SetEnterpriseInputs(*this, 2300);
  for (std::size_t i = 3; i < 6; ++i) {
    enterprise[i] = 2300;
  }
  for (std::size_t i = kFirstOutputLoad; i < kFirstOutputLoad + 3; ++i) {
    enterprise[i] = 25;
  }
  enterprise[kEnterpriseTemperature] = 250;
}

int DeviceState::ReportedCharge() const {
  // Rounds to the nearest percent, so 99.5 already reads as 100, although the battery is still
  // charging.
  return static_cast<int>(std::lround(std::clamp(charge, 0.0, 100.0)));
}

int DeviceState::ReportedRuntime() const {
  // Rounds down to whole seconds. Adding and subtracting fractions can leave a value a hair under
  // a whole number, and the small addend keeps 119.9999999999 from being reported as 119.
  return static_cast<int>(std::clamp(std::floor(runtime + 1e-9), 0.0, 65535.0));
}

// The order counts. The test clock runs first, then the battery drains or charges, then a
// calibration may end, and the battery status is judged last, on the new run time and the new
// source.
void DeviceState::Tick() {
  // The counter goes down only during a general test, because && skips the decrement otherwise.
  // Starting from 10, the tenth tick ends the test.
  if (test == TestKind::kGeneral && --test_seconds_left <= 0) {
    test = TestKind::kNone;
    test_result = TestResult::kDonePass;
  }
  if (OnBattery()) {
    // Charge and run time run out together, whatever their ratio was.
    if (runtime > 1.0) {
      charge *= (runtime - 1.0) / runtime;
      runtime -= 1.0;
    } else {
      runtime = 0.0;
      charge = 0.0;
    }
  } else if (utility_ok && source != OutputSource::kBattery) {
    // A run time set above the full one (a lighter load) is left as it is.
    if (runtime < full_runtime) {
      runtime = std::min<double>(full_runtime,
                                 runtime + static_cast<double>(full_runtime) / recharge_time);
    }
    charge = std::min(100.0, charge + 100.0 / recharge_time);
  }
  // A calibration passes once the run time is down to low_runtime. Moving the source to normal
  // here makes OnBattery() false below, so a finished calibration doesn't mark the battery low in
  // the same tick. Without mains the source stays on battery and the drain goes on.
  if (test == TestKind::kCalibration && ReportedRuntime() <= low_runtime) {
    test = TestKind::kNone;
    test_result = TestResult::kDonePass;
    if (utility_ok) {
      source = OutputSource::kNormal;
    }
  }
  if (OnBattery()) {
    // Switching the output off makes OnBattery() false, so the drain stops with this tick. The
    // flag records the reason, and SetUtility uses it to switch the output on again.
    if (ReportedRuntime() == 0) {
      battery = BatteryStatus::kDepleted;
      output_on = false;
      output_off_by_battery = true;
    } else if (ReportedRuntime() < low_runtime && battery == BatteryStatus::kNormal) {
      battery = BatteryStatus::kLow;
    }
  }
}

// Moves everything that follows from the mains in one step. Run time and charge are left alone;
// they change with later ticks.
void DeviceState::SetUtility(bool ok) {
  utility_ok = ok;
  if (!ok) {
    input_voltage = 0;
    input_frequency_tenths = 0;
    source = OutputSource::kBattery;
    SetEnterpriseInputs(*this, 0);
    return;
  }
  input_voltage = nominal_voltage;
  input_frequency_tenths = nominal_frequency_tenths;
  // A running calibration keeps discharging when the mains comes back. Tick or an abort returns
  // the source to normal later.
  if (test != TestKind::kCalibration) {
    source = OutputSource::kNormal;
  }
  SetEnterpriseInputs(*this, nominal_voltage * 10);
  // The status returns to normal at once, even though the run time may still be under low_runtime.
  // An unknown status is kept.
  if (battery == BatteryStatus::kLow || battery == BatteryStatus::kDepleted) {
    battery = BatteryStatus::kNormal;
  }
  // Only an output that the empty battery cut comes back on. One switched off through SwitchOutput
  // stays off, because that call cleared the flag.
  if (output_off_by_battery) {
    output_on = true;
    output_off_by_battery = false;
  }
}

void DeviceState::StartTest(int well_known_test) {
  // The id is stored for any value, including an abort and numbers that the switch doesn't handle;
  // those leave the test itself as it was.
  test_id = well_known_test;
  switch (well_known_test) {
    case kTestGeneralSystems:
    case kTestQuickBattery:
      test = TestKind::kGeneral;
      test_seconds_left = kGeneralTestSeconds;
      test_result = TestResult::kInProgress;
      break;
    case kTestDeepCalibration:
      test = TestKind::kCalibration;
      test_result = TestResult::kInProgress;
      // With the output off the source is left alone. The calibration still counts as running and
      // ends in Tick once the run time is at or below low_runtime.
      if (output_on) {
        source = OutputSource::kBattery;
      }
      break;
    case kTestAbort:
      // Has to run before test is cleared, since it asks which test was running. Without mains the
      // source stays on battery.
      if (test == TestKind::kCalibration && utility_ok) {
        source = OutputSource::kNormal;
      }
      // An abort with no test running keeps the previous result.
      if (test != TestKind::kNone) {
        test_result = TestResult::kAborted;
      }
      test = TestKind::kNone;
      break;
    default:
      break;
  }
}

void DeviceState::SwitchOutput(bool on) {
  output_on = on;
  // Cleared in both directions: an explicit switch replaces whatever the battery did, so the
  // return of the mains won't undo it.
  output_off_by_battery = false;
}

std::array<std::uint8_t, 30> AgentReply(const DeviceState& s) {
  std::array<std::uint8_t, 30> r{};
  // Writes the high byte first, so 230 becomes 0x00 0xe6. Values are clamped before the cast, so
  // one out of range sticks at the limit instead of wrapping.
  auto put16 = [&r](std::size_t at, int value) {
    const auto v = static_cast<std::uint16_t>(std::clamp(value, 0, 65535));
    r[at] = static_cast<std::uint8_t>(v >> 8);
    r[at + 1] = static_cast<std::uint8_t>(v & 0xff);
  };
  // Clamps to one byte, so a temperature below zero goes out as 0.
  auto put8 = [&r](std::size_t at, int value) {
    r[at] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
  };
  r[0] = 'Q';
  r[1] = 'V';
  r[2] = 'T';
  r[3] = 'R';
  r[4] = 0x01;
  put16(5, s.input_voltage);
  put16(7, s.ReportedOutputVoltage());
  put16(9, s.ReportedRuntime());
  put8(11, s.ReportedLoad());
  put8(12, s.ReportedCharge());
  // The reply carries whole hertz, rounded to the nearest: 499 tenths give (499 + 5) / 10 = 50,
  // and 494 give 49.
  put8(13, (s.input_frequency_tenths + 5) / 10);
  put8(14, (s.ReportedOutputFrequencyTenths() + 5) / 10);
  put8(15, s.temperature);
  // With the output off this is kNone, so bytes 16 and 17 are both 0 whatever source is stored.
  const OutputSource source = s.ReportedSource();
  const bool boost_buck = source == OutputSource::kBooster || source == OutputSource::kReducer;
  put8(16, boost_buck ? 1 : 0);
  put8(17, source == OutputSource::kBypass    ? 1
           : source == OutputSource::kBooster ? 2
           : source == OutputSource::kReducer ? 3
                                              : 0);
  put8(18, s.OnBattery() ? 1 : 0);
  // Low and depleted have a byte each and exclude one another: once the battery is depleted, this
  // byte goes back to 0 and byte 22 is set.
  put8(19, s.battery == BatteryStatus::kLow ? 1 : 0);
  put8(20, s.alarm_a ? 1 : 0);
  put8(21, s.alarm_b ? 1 : 0);
  put8(22, s.battery == BatteryStatus::kDepleted ? 1 : 0);
  put8(23, s.fault ? 1 : 0);
  put8(24, s.ReportedCondition() ? 1 : 0);
  put8(25, s.latch ? 1 : 0);
  // Byte 26 is not written and keeps the zero from the initialiser; the end mark always fills the
  // last three bytes.
  r[27] = 'E';
  r[28] = 'N';
  r[29] = 'D';
  return r;
}

std::optional<KeyError> SetKey(DeviceState& state, std::string_view key, std::string_view value,
                               bool initial) {
  const Key* k = FindKey(key);
  if (k == nullptr) {
    return KeyError{"unknown key \"" + std::string(key) + "\""};
  }
  // Access is checked before the value is parsed, so a read-only key gives the same error for good
  // and bad values.
  if (k->access == Access::kReadOnly || (k->access == Access::kInitialOnly && !initial)) {
    return KeyError{"key \"" + std::string(key) + "\" is read-only"};
  }
  // The setters check their value before they write, so a refused value leaves the state as it
  // was.
  if (auto error = k->set(state, value)) {
    return KeyError{"key \"" + std::string(key) + "\" " + error->message};
  }
  return std::nullopt;
}

std::optional<std::string> GetKey(const DeviceState& state, std::string_view key) {
  const Key* k = FindKey(key);
  if (k == nullptr) {
    // An unknown key gives no value, which callers can tell apart from a key whose value is empty,
    // such as last_command before any command.
    return std::nullopt;
  }
  return k->get(state);
}

bool IsKey(std::string_view key) {
  return FindKey(key) != nullptr;
}

std::vector<std::pair<std::string, std::string>> ShowState(const DeviceState& state) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& key : Keys()) {
    // The community is the device's shared secret; it stays in the scenario file.
    if (key.name == "community") {
      continue;
    }
    lines.emplace_back(std::string(key.name), key.get(state));
  }
  return lines;
}

std::string_view KindName(DeviceKind kind) {
  return kKindNames.Name(kind);
}

std::optional<DeviceKind> ParseKind(std::string_view text) {
  return kKindNames.Parse(text);
}

std::string DefaultSystemName(DeviceKind kind) {
  // Only kSAgent has a name of its own; the other kinds share the second one.
  return kind == DeviceKind::kSAgent ? "UPS S Agent" : "UPS vantrox";
}

}  // namespace korval::upssim
