/*
 * Builds SNMP trap datagrams by nesting BER items from the inside out, so that each length is
 * known when its header is written. A device is reduced to a TrapView, two views are compared to
 * choose the trap, and the encoder joins that trap with the device's present values. The text of
 * the receiver's address is checked here too. The functions keep no state and open no socket.
 */
#include "tools/upssim/trap_sender.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace korval::upssim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lengths below 128 take one byte; longer ones get 0x81 or 0x82 and then one or two length bytes,
// so 300 becomes 82 01 2C. Content must stay within 65535 bytes.
void PutLength(Bytes& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else if (length <= 0xFF) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
  }
}

Bytes Item(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  PutLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// An unsigned value as BER content: big-endian, a leading 0 where the top bit is set.
Bytes UnsignedContent(std::uint32_t value) {
  Bytes out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto b = static_cast<std::uint8_t>(value >> shift);
    // Leading zero bytes are left out, but the last byte stays, so that 0 is encoded as one byte
    // 00 and not as empty content.
    if (!out.empty() || b != 0 || shift == 0)
      out.push_back(b);
  }
  // BER reads the top bit of the first byte as a sign: 128 as a bare 80 would mean -128, so it
  // goes out as 00 80.
  if (out.front() & 0x80)
    out.insert(out.begin(), 0);
  return out;
}

// Needs at least two arcs, because the first two are read without a check. They share one number:
// 1.3 gives 1 * 40 + 3 = 43.
Bytes Oid(std::initializer_list<std::uint32_t> arcs) {
  Bytes content;
  auto it = arcs.begin();
  const std::uint32_t first = *it++;
  const std::uint32_t second = *it++;
  std::vector<std::uint32_t> rest(it, arcs.end());
  rest.insert(rest.begin(), first * 40 + second);
  for (const std::uint32_t arc : rest) {
    std::array<std::uint8_t, 5> digits{};
    std::size_t n = 0;
    std::uint32_t v = arc;
    // Base-128 digits come out lowest first and are written in reverse, with the top bit set on
    // all but the last: 300 gives 2C, 02 and is sent as 82 2C. Five digits cover 32 bits, and the
    // do-while gives arc 0 its one byte.
    do {
      digits[n++] = static_cast<std::uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v != 0);
    while (n > 0) {
      --n;
      content.push_back(static_cast<std::uint8_t>(digits[n] | (n > 0 ? 0x80 : 0)));
    }
  }
  return Item(0x06, content);
}

Bytes Binding(const Bytes& name, const Bytes& value) {
  Bytes both = name;
  both.insert(both.end(), value.begin(), value.end());
  return Item(0x30, both);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

TrapView ViewOf(const DeviceState& device) {
  return {device.OnBattery(),
          device.battery == BatteryStatus::kLow || device.battery == BatteryStatus::kDepleted,
          device.fault, device.output_on, device.alarms};
}

std::optional<UpsTrap> TrapFor(const TrapView& before, const TrapView& after) {
  if (before == after)
    return std::nullopt;
  // Going on battery wins over whatever else changed in the same step.
  if (after.on_battery && !before.on_battery)
    return UpsTrap::kOnBattery;
  // One thing getting worse outweighs others getting better: a low battery that clears while the
  // alarms rise from 1 to 2 is still an added entry. A plain return to utility power is a removed
  // one.
  const bool worse = (after.battery_low && !before.battery_low) || (after.fault && !before.fault) ||
                     (!after.output_on && before.output_on) || after.alarms > before.alarms;
  return worse ? UpsTrap::kAlarmEntryAdded : UpsTrap::kAlarmEntryRemoved;
}

std::vector<std::uint8_t> EncodeUpsTrap(int version, const std::string& community, UpsTrap trap,
                                        const std::string& agentAddress, std::uint32_t uptime,
                                        std::uint32_t requestId, const DeviceState& device) {
  // upsOutputSource.0 and upsAlarmsPresent.0 go with every trap.
  const Bytes bindings = Concat(
      {Binding(Oid({1, 3, 6, 1, 2, 1, 33, 1, 4, 1, 0}),
               Item(0x02, UnsignedContent(static_cast<std::uint32_t>(device.ReportedSource())))),
       Binding(Oid({1, 3, 6, 1, 2, 1, 33, 1, 6, 1, 0}),
               Item(0x42, UnsignedContent(static_cast<std::uint32_t>(device.alarms))))});
  const auto code = static_cast<std::uint32_t>(trap);
  Bytes pdu;
  if (version == 0) {
    Bytes address(4, 0);
    unsigned parts[4] = {};
    if (std::sscanf(agentAddress.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2],
                    &parts[3]) == 4) {
      for (int i = 0; i < 4; ++i)
        address[i] = static_cast<std::uint8_t>(parts[i]);
    }
    // Generic trap 6 means enterprise-specific; the number of the trap itself follows as the
    // specific code. This form carries no request id.
    pdu = Item(0xA4, Concat({Oid({1, 3, 6, 1, 2, 1, 33, 2}), Item(0x40, address),
                             Item(0x02, UnsignedContent(6)), Item(0x02, UnsignedContent(code)),
                             Item(0x43, UnsignedContent(uptime)), Item(0x30, bindings)}));
  } else {
    // SNMPv2c has no header fields for the time and the trap's identity, so they must be the first
    // two bindings, in this order.
    const Bytes header = Concat(
        {Binding(Oid({1, 3, 6, 1, 2, 1, 1, 3, 0}), Item(0x43, UnsignedContent(uptime))),
         Binding(Oid({1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}), Oid({1, 3, 6, 1, 2, 1, 33, 2, 0, code}))});
    // The mask keeps the request id from being read as a negative 32-bit integer. The two zeros
    // are error-status and error-index.
    pdu = Item(0xA7, Concat({Item(0x02, UnsignedContent(requestId & 0x7FFFFFFF)),
                             Item(0x02, {0}), Item(0x02, {0}),
                             Item(0x30, Concat({header, bindings}))}));
  }
  return Item(0x30, Concat({Item(0x02, {static_cast<std::uint8_t>(version)}),
                            Item(0x04, Bytes(community.begin(), community.end())), pdu}));
}

std::optional<TrapSink> ParseTrapSink(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos)
    return std::nullopt;
  TrapSink sink;
  sink.host = text.substr(0, colon);
  unsigned parts[4] = {};
  char tail = 0;
  // Exactly four conversions are wanted: a fifth means that text follows the last number, which
  // the %c caught.
  if (std::sscanf(sink.host.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                  &tail) != 4 ||
      parts[0] != 127 || parts[1] > 255 || parts[2] > 255 || parts[3] > 255)
    return std::nullopt;
  unsigned port = 0;
  const char* begin = text.data() + colon + 1;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(begin, end, port);
  // Requiring the parse to end at the end of the text refuses "7001x"; an empty port fails in
  // from_chars, and 70000 fails the range check.
  if (error != std::errc() || at != end || port == 0 || port > 65535)
    return std::nullopt;
  sink.port = static_cast<std::uint16_t>(port);
  return sink;
}

}  // namespace korval::upssim
