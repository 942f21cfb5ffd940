/*
 * Answers the get, getnext and set requests of snmpd's pass_persist helpers from a DeviceState.
 * One table of objects per SNMP device kind, sorted by OID, maps each OID to its SNMP type, a
 * function that reads the value and the kind of write it takes. MibGet looks for an exact match,
 * MibGetNext for the first later entry under the same root, and both compute the value at the time
 * of the call. MibSet finds the entry the same way as MibGet and passes the write to SetTestId or
 * SetControl, which check it and change the state.
 */
#include "tools/upssim/mib.h"

#include <algorithm>
#include <charconv>
#include <functional>

namespace korval::upssim {

namespace {

enum class Writable { kNo, kTestId, kControl };

// One row of the table. It holds a function and not a value, because the tables are shared by all
// devices of a kind and the state is handed in with each request.
struct MibObject {
  Oid oid;
  std::string type;
  std::function<std::string(const DeviceState&)> value;
  Writable writable = Writable::kNo;
};

Oid Join(const Oid& prefix, std::initializer_list<unsigned> tail) {
  Oid oid = prefix;
  oid.insert(oid.end(), tail);
  return oid;
}

// One arc deeper than kUpsMibRoot, which ends at 33; the rows below append the remaining arcs, so
// {1, 2, 0} gives .1.3.6.1.2.1.33.1.1.2.0.
const Oid kUps = {1, 3, 6, 1, 2, 1, 33, 1};
const Oid kEnterprise = {1, 3, 6, 1, 4, 1, 935, 1, 1, 1};

std::string Int(int value) {
  return std::to_string(value);
}

std::string TestIdText(int test) {
  return ".1.3.6.1.2.1.33.1.7.7." + std::to_string(test);
}

std::vector<MibObject> BuildObjects(DeviceKind kind) {
  std::vector<MibObject> objects = {
      {Join(kUps, {1, 2, 0}), "string", [](const DeviceState& s) { return s.model; }},
      {Join(kUps, {2, 1, 0}), "integer",
       [](const DeviceState& s) { return Int(static_cast<int>(s.battery)); }},
      {Join(kUps, {2, 3, 0}), "integer",
       [](const DeviceState& s) { return Int(s.ReportedRuntime() / 60); }},
      {Join(kUps, {2, 4, 0}), "integer",
       [](const DeviceState& s) { return Int(s.ReportedCharge()); }},
      {Join(kUps, {2, 7, 0}), "integer", [](const DeviceState& s) { return Int(s.temperature); }},
      {Join(kUps, {3, 3, 1, 2, 1}), "integer",
       [](const DeviceState& s) { return Int(s.input_frequency_tenths); }},
      {Join(kUps, {3, 3, 1, 3, 1}), "integer",
       [](const DeviceState& s) { return Int(s.input_voltage); }},
      {Join(kUps, {4, 1, 0}), "integer",
       [](const DeviceState& s) { return Int(static_cast<int>(s.ReportedSource())); }},
      {Join(kUps, {4, 2, 0}), "integer",
       [](const DeviceState& s) { return Int(s.ReportedOutputFrequencyTenths()); }},
      {Join(kUps, {4, 4, 1, 2, 1}), "integer",
       [](const DeviceState& s) { return Int(s.ReportedOutputVoltage()); }},
      {Join(kUps, {4, 4, 1, 5, 1}), "integer",
       [](const DeviceState& s) { return Int(s.ReportedLoad()); }},
      {Join(kUps, {6, 1, 0}), "gauge", [](const DeviceState& s) { return Int(s.alarms); }},
      {Join(kUps, {7, 1, 0}), "objectid",
       [](const DeviceState& s) { return TestIdText(s.test_id); }, Writable::kTestId},
      {Join(kUps, {7, 3, 0}), "integer",
       [](const DeviceState& s) { return Int(static_cast<int>(s.test_result)); }},
      {Join(kUps, {9, 1, 0}), "integer",
       [](const DeviceState& s) { return Int(s.nominal_voltage); }},
  };
  if (kind == DeviceKind::kSAgent) {
    // The arc before the final 0, from 7 to 17, is the k that MibSet later reads back from the OID
    // and gives to SetControl. These rows read as 1 whatever was written.
    for (unsigned k = 7; k <= 17; ++k) {
      objects.push_back({Join(kEnterprise, {6, 2, k, 0}), "integer",
                         [](const DeviceState&) { return std::string("1"); }, Writable::kControl});
    }
    const auto& arcs = EnterpriseArcs();
    for (std::size_t i = 0; i < arcs.size(); ++i) {
      const auto& arc = arcs[i];
      // The lambda keeps the index, so s.enterprise must have its values in the order of
      // EnterpriseArcs().
      objects.push_back(
          {Join(kEnterprise, {static_cast<unsigned>(arc.group), static_cast<unsigned>(arc.subgroup),
                              static_cast<unsigned>(arc.item), 0}),
           "integer", [i](const DeviceState& s) { return Int(s.enterprise[i]); }});
    }
  }
  // Vectors compare arc by arc, which is SNMP's order: 2.7.0 comes before 2.10.0. MibGetNext
  // relies on it, since it takes the first greater row.
  std::sort(objects.begin(), objects.end(),
            [](const MibObject& a, const MibObject& b) { return a.oid < b.oid; });
  return objects;
}

const std::vector<MibObject>& Objects(DeviceKind kind) {
  // Both tables are built on the first call, whichever kind it asks for, and live until the
  // program ends, so the returned references stay valid.
  static const std::vector<MibObject> vantrox = BuildObjects(DeviceKind::kVantrox);
  static const std::vector<MibObject> sagent = BuildObjects(DeviceKind::kSAgent);
  static const std::vector<MibObject> none;
  switch (kind) {
    case DeviceKind::kVantrox:
      return vantrox;
    case DeviceKind::kSAgent:
      return sagent;
    case DeviceKind::kAgent:
      break;
  }
  return none;
}

bool StartsWith(const Oid& oid, const Oid& prefix) {
  return oid.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

Binding Answer(const MibObject& object, const DeviceState& state) {
  return {OidText(object.oid), object.type, object.value(state)};
}

// snmpd writes values of a SET as "objectid "..."" or "integer 2".
std::string_view Unquote(std::string_view value) {
  // The length check keeps a lone '"' from being taken as both the opening and the closing quote.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

std::string SetTestId(DeviceState& state, std::string_view type, std::string_view value) {
  if (type != "objectid") {
    return "wrong-type";
  }
  const auto test = ParseOid(Unquote(value));
  const Oid well_known = Join(kUps, {7, 7});
  // Exactly one arc may follow the prefix: .1.3.6.1.2.1.33.1.7.7.N has eleven arcs, N being the
  // test number. A failed parse ends the condition before test is read.
  if (!test || test->size() != well_known.size() + 1 || !StartsWith(*test, well_known)) {
    return "wrong-value";
  }
  const unsigned t = test->back();
  if (t != kTestAbort && t != kTestGeneralSystems && t != kTestQuickBattery &&
      t != kTestDeepCalibration) {
    return "wrong-value";
  }
  state.StartTest(static_cast<int>(t));
  state.last_command = "upsTestId " + std::to_string(t);
  return "DONE";
}

std::string SetControl(DeviceState& state, unsigned k, std::string_view type,
                       std::string_view value) {
  if (type != "integer") {
    return "wrong-type";
  }
  // Recorded before the value is looked at: integer 1 to k = 13 leaves "6.2.13=1" here and answers
  // DONE, but does not touch the output.
  state.last_command = "6.2." + std::to_string(k) + "=" + std::string(value);
  if (value != "2") {
    return "DONE";
  }
  // 13 is the one that switches the output on; the others are the shutdown,
  // sleep and schedule kinds, which all leave the output off.
  state.SwitchOutput(k == 13);
  return "DONE";
}

}  // namespace

std::optional<Oid> ParseOid(std::string_view text) {
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 400) {
    return std::nullopt;
  }
  Oid oid;
  while (true) {
    unsigned arc = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, arc);
    // from_chars takes neither a sign nor blanks for an unsigned and reports a number too large
    // for it, so "-1", " 1" and "4294967296" are all refused.
    if (ec != std::errc() || ptr == text.data()) {
      return std::nullopt;
    }
    oid.push_back(arc);
    text.remove_prefix(static_cast<std::size_t>(ptr - text.data()));
    if (text.empty()) {
      return oid;
    }
    if (text.front() != '.') {
      return std::nullopt;
    }
    // Going back for another arc makes a trailing dot an error: "1.3." leaves no text, and
    // from_chars finds no digits.
    text.remove_prefix(1);
  }
}

std::string OidText(const Oid& oid) {
  std::string text;
  for (unsigned arc : oid) {
    text += '.';
    text += std::to_string(arc);
  }
  return text;
}

std::vector<std::string_view> PassRoots(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::kVantrox:
      return {kUpsMibRoot};
    case DeviceKind::kSAgent:
      return {kUpsMibRoot, kEnterpriseRoot};
    case DeviceKind::kAgent:
      break;
  }
  return {};
}

std::optional<Binding> MibGet(const DeviceState& state, std::string_view oid_text) {
  const auto oid = ParseOid(oid_text);
  if (!oid) {
    return std::nullopt;
  }
  for (const auto& object : Objects(state.kind)) {
    if (object.oid == *oid) {
      return Answer(object, state);
    }
  }
  return std::nullopt;
}

std::optional<Binding> MibGetNext(const DeviceState& state, std::string_view oid_text) {
  const auto oid = ParseOid(oid_text);
  if (!oid) {
    return std::nullopt;
  }
  for (std::string_view root_text : PassRoots(state.kind)) {
    const Oid root = *ParseOid(root_text);
    if (!StartsWith(*oid, root)) {
      continue;
    }
    for (const auto& object : Objects(state.kind)) {
      // Without the root test a walk past the last UPS object, 9.1.0, would go on into the
      // enterprise rows instead of ending with nullopt.
      if (object.oid > *oid && StartsWith(object.oid, root)) {
        return Answer(object, state);
      }
    }
  }
  return std::nullopt;
}

std::string MibSet(DeviceState& state, std::string_view oid_text, std::string_view type,
                   std::string_view value) {
  const auto oid = ParseOid(oid_text);
  if (!oid) {
    return "not-writable";
  }
  for (const auto& object : Objects(state.kind)) {
    if (object.oid != *oid) {
      continue;
    }
    switch (object.writable) {
      case Writable::kNo:
        return "not-writable";
      case Writable::kTestId:
        return SetTestId(state, type, value);
      case Writable::kControl:
        return SetControl(state, (*oid)[oid->size() - 2], type, value);
    }
  }
  return "not-writable";
}

}  // namespace korval::upssim
