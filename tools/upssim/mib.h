// The objects an SNMP device serves through snmpd's pass_persist extension:
// the UPS MIB of RFC 1628 for every SNMP device and the enterprise 935 subtree
// for "S Agent" devices. Answers are in pass_persist's three-line form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/upssim/device.h"

namespace korval::upssim {

using Oid = std::vector<unsigned>;

// ".1.3.6.1" or "1.3.6.1"; nullopt for anything else (outside input).
std::optional<Oid> ParseOid(std::string_view text);
std::string OidText(const Oid& oid);  // with the leading dot, as pass_persist writes it

inline constexpr std::string_view kUpsMibRoot = ".1.3.6.1.2.1.33";
inline constexpr std::string_view kEnterpriseRoot = ".1.3.6.1.4.1.935";

// The registration roots of one device's pass_persist helpers.
std::vector<std::string_view> PassRoots(DeviceKind kind);

// pass_persist answers: {oid, type, value} or nullopt for "NONE".
struct Binding {
  std::string oid;
  std::string type;
  std::string value;
};
std::optional<Binding> MibGet(const DeviceState& state, std::string_view oid);
// The next object after `oid` under the same registration root.
std::optional<Binding> MibGetNext(const DeviceState& state, std::string_view oid);
// Returns "DONE" or the pass_persist error word; changes the state as the
// device's command would.
std::string MibSet(DeviceState& state, std::string_view oid, std::string_view type,
                   std::string_view value);

}  // namespace korval::upssim
