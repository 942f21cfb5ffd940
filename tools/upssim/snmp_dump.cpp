/*
 * Gets SNMP requests out of snmpd's packet dump, describes them in short text and builds one
 * request of its own. Feed takes the dump line by line and returns a packet once its last byte has
 * arrived. SummarizeSnmpRequest walks the nested BER elements of such a packet through Next, which
 * checks each length against the bytes left. Malformed input gives nullopt, not an exception.
 * ReadinessProbe works the other way and encodes a message.
 */
#include "tools/upssim/snmp_dump.h"

#include <cstdio>

namespace korval::upssim {

namespace {

// `content` is a view into the bytes given to Next and holds only as long as that buffer.
struct Element {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> content;
};

// Reads one tag-length-value at the front of `in` and moves past it.
std::optional<Element> Next(std::span<const std::uint8_t>& in) {
  if (in.size() < 2) {
    return std::nullopt;
  }
  Element e;
  e.tag = in[0];
  std::size_t length = in[1];
  std::size_t header = 2;
  // With the top bit set, the low seven bits count the length bytes that follow: 82 01 2C means
  // two bytes, 1 * 256 + 44 = 300, behind a header of 4. A count of 0 is BER's indefinite length
  // and is refused; three bytes allow up to 16,777,215.
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 3 || in.size() < 2 + count) {
      return std::nullopt;
    }
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      length = length * 256 + in[2 + i];
    }
    header += count;
  }
  // The subtraction cannot wrap, because the checks above made sure that the header bytes are
  // there.
  if (in.size() - header < length) {
    return std::nullopt;
  }
  e.content = in.subspan(header, length);
  in = in.subspan(header + length);
  return e;
}

std::optional<std::int64_t> Integer(const Element& e) {
  if (e.tag != 0x02 || e.content.empty() || e.content.size() > 8) {
    return std::nullopt;
  }
  // Starting from all ones keeps the sign of a negative number while bytes are shifted in: 80
  // gives -128, but 00 80 gives 128.
  std::int64_t value = (e.content[0] & 0x80) ? -1 : 0;
  for (std::uint8_t b : e.content) {
    value = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) << 8 | b);
  }
  return value;
}

std::optional<std::string> OidText(std::span<const std::uint8_t> content) {
  if (content.empty()) {
    return std::nullopt;
  }
  std::string text;
  std::uint64_t arc = 0;
  bool first = true;
  for (std::size_t i = 0; i < content.size(); ++i) {
    // Each byte adds seven bits, and a set top bit says that more follow: 86 8D 1F is 6 * 16384 +
    // 13 * 128 + 31 = 99999. The 32-bit limit is tested at each byte, so the shift cannot
    // overflow.
    arc = arc << 7 | (content[i] & 0x7f);
    if (arc > 0xffffffffULL) {
      return std::nullopt;
    }
    if (content[i] & 0x80) {
      // The last byte still announces another one, so the number is cut off.
      if (i + 1 == content.size()) {
        return std::nullopt;
      }
      continue;
    }
    if (first) {
      // The first number packs two arcs as 40 * top + second. Only under top arc 2 may the second
      // exceed 39, so everything from 80 up belongs to 2: 43 gives "1.3" and 120 gives "2.40".
      const std::uint64_t top = arc < 80 ? arc / 40 : 2;
      text = std::to_string(top) + "." + std::to_string(arc - top * 40);
      first = false;
    } else {
      // Appended in two steps: "." + a temporary string makes GCC 12 at -O3
      // warn falsely (-Wrestrict) about an overlapping copy.
      text += '.';
      text += std::to_string(arc);
    }
    arc = 0;
  }
  return text;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  char buffer[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02x", b);
    text += buffer;
  }
  return text;
}

// A break leads to the fallback at the end, which prints tag and content in hex, so a value that
// does not decode still shows: tag 42 with content 05 gives "42:05".
std::string ValueText(const Element& e) {
  switch (e.tag) {
    case 0x02:
      if (const auto n = Integer(e)) {
        return std::to_string(*n);
      }
      break;
    case 0x06:
      if (const auto oid = OidText(e.content)) {
        return *oid;
      }
      break;
    case 0x04: {
      std::string text = "\"";
      for (std::uint8_t b : e.content) {
        // Quote and backslash are written in hex as well, so the closing quote stays unambiguous,
        // and a line break in the value cannot split the log line.
        if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
          text += static_cast<char>(b);
        } else {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\x%02x", b);
          text += buffer;
        }
      }
      return text + "\"";
    }
    case 0x05:
      return "null";
    default:
      break;
  }
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02x:", e.tag);
  return buffer + Hex(e.content);
}

}  // namespace

// The text is the kind, the number of bindings and their OIDs, as in "get 1
// 1.3.6.1.2.1.33.1.1.2.0"; a set has no number but OID=value pairs. The version must decode but
// its value is not compared, and the community is not shown.
std::optional<SnmpRequestSummary> SummarizeSnmpRequest(std::span<const std::uint8_t> bytes) {
  auto message = Next(bytes);
  if (!message || message->tag != 0x30) {
    return std::nullopt;
  }
  auto in = message->content;
  // Each call moves `in` on, so the order of these lines is the order of the fields. After a
  // failure `in` stays put and the calls that follow fail too, so one check at the end is enough.
  const auto version = Next(in);
  const auto community = Next(in);
  const auto pdu = Next(in);
  if (!version || !Integer(*version) || !community || community->tag != 0x04 || !pdu) {
    return std::nullopt;
  }
  std::string kind;
  switch (pdu->tag) {
    case 0xA0:
      kind = "get";
      break;
    case 0xA1:
      kind = "getnext";
      break;
    case 0xA3:
      kind = "set";
      break;
    // Other PDUs, GetBulk (0xA5) among them, give nullopt, which LogSnmpRequest writes as "other".
    default:
      return std::nullopt;
  }
  auto fields = pdu->content;
  const auto request_id = Next(fields);
  const auto error_status = Next(fields);
  const auto error_index = Next(fields);
  const auto list = Next(fields);
  if (!request_id || !Integer(*request_id) || !error_status || !error_index || !list ||
      list->tag != 0x30) {
    return std::nullopt;
  }
  std::vector<std::string> bindings;
  auto items = list->content;
  while (!items.empty()) {
    const auto binding = Next(items);
    if (!binding || binding->tag != 0x30) {
      return std::nullopt;
    }
    auto parts = binding->content;
    const auto name = Next(parts);
    const auto value = Next(parts);
    // A value must be present even in a get, where it is not printed.
    if (!name || name->tag != 0x06 || !value) {
      return std::nullopt;
    }
    const auto oid = OidText(name->content);
    if (!oid) {
      return std::nullopt;
    }
    bindings.push_back(kind == "set" ? *oid + "=" + ValueText(*value) : *oid);
  }
  SnmpRequestSummary summary;
  // Integer already succeeded on this element in the check above, so the dereference is valid.
  summary.request_id = *Integer(*request_id);
  summary.text = kind;
  if (kind != "set") {
    summary.text += " " + std::to_string(bindings.size());
  }
  for (const auto& b : bindings) {
    summary.text += " " + b;
  }
  return summary;
}

// A "Received" line starts a packet and drops an unfinished one; the hex lines after it fill the
// packet until expected_ bytes are there. Until then, and for lines that belong to no packet, the
// result is nullopt.
std::optional<DumpedPacket> SnmpdDumpReader::Feed(std::string_view line) {
  // "Received 43 byte packet from UDP: [127.0.0.1]:7001->[127.0.2.3]:161"
  constexpr std::string_view kReceived = "Received ";
  constexpr std::string_view kFrom = " byte packet from UDP: [";
  if (line.starts_with(kReceived)) {
    collecting_ = false;
    const auto from = line.find(kFrom);
    const auto close = line.find("]:", from == std::string_view::npos ? 0 : from);
    const auto arrow = line.find("->", close == std::string_view::npos ? 0 : close);
    if (from == std::string_view::npos || close == std::string_view::npos ||
        arrow == std::string_view::npos) {
      return std::nullopt;
    }
    std::size_t size = 0;
    for (char c : line.substr(kReceived.size(), from - kReceived.size())) {
      // The size is tested before it grows, so it stays at or below 100000 * 10 + 9 whatever the
      // number of digits.
      if (c < '0' || c > '9' || size > 100000) {
        return std::nullopt;
      }
      size = size * 10 + static_cast<std::size_t>(c - '0');
    }
    const std::size_t address_at = from + kFrom.size();
    packet_ = {};
    packet_.sender = std::string(line.substr(address_at, close - address_at)) + ":" +
                     std::string(line.substr(close + 2, arrow - close - 2));
    expected_ = size;
    collecting_ = size > 0;
    return std::nullopt;
  }
  if (!collecting_) {
    return std::nullopt;
  }
  // "0016: 04 5B 48 12  76 02 01 00  02 01 00 30  1E 30 0C 06    .[H.v......0.0.."
  const auto colon = line.find(": ");
  // The offset before the colon has exactly four characters. A line without ": " gives npos and
  // fails the same test, which abandons the packet.
  if (colon != 4) {
    collecting_ = false;
    return std::nullopt;
  }
  // A line holds 16 bytes and the last one the remainder: 43 bytes come as 16, 16 and 11.
  // Counting, rather than reading to the end of the line, keeps out the text column, which may
  // look like hex digits.
  std::size_t wanted = std::min<std::size_t>(16, expected_ - packet_.bytes.size());
  std::size_t at = colon + 2;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    return -1;
  };
  while (wanted > 0) {
    while (at < line.size() && line[at] == ' ') {
      ++at;
    }
    if (at + 1 >= line.size() || hex(line[at]) < 0 || hex(line[at + 1]) < 0) {
      collecting_ = false;
      return std::nullopt;
    }
    packet_.bytes.push_back(static_cast<std::uint8_t>(hex(line[at]) * 16 + hex(line[at + 1])));
    at += 2;
    --wanted;
  }
  if (packet_.bytes.size() == expected_) {
    collecting_ = false;
    // The moved-from packet_ is not used again before the next "Received" line resets it.
    return std::move(packet_);
  }
  return std::nullopt;
}

// The lengths inside kPdu are literals, so a change to its OID or request id has to adjust the
// enclosing ones too.
std::vector<std::uint8_t> ReadinessProbe(std::string_view community) {
  // GetRequest of upsIdentModel.0: answered only once pass_persist works.
  static constexpr std::uint8_t kPdu[] = {
      0xA0, 0x1E,                                                  // GetRequest-PDU
      0x02, 0x04, 0x55, 0x50, 0x53, 0x53,                          // request-id
      0x02, 0x01, 0x00, 0x02, 0x01, 0x00,                          // error-status, error-index
      0x30, 0x10, 0x30, 0x0E, 0x06, 0x0A, 0x2B, 0x06, 0x01, 0x02,  // upsIdentModel.0
      0x01, 0x21, 0x01, 0x01, 0x02, 0x00, 0x05, 0x00,
  };
  // Communities are at most 32 bytes, so every length fits the short form.
  const std::size_t body_size = 3 + 2 + community.size() + sizeof kPdu;
  std::vector<std::uint8_t> message;
  // The outer tag and length add 2 bytes. For the community "public" the body is 3 + 2 + 6 + 32 =
  // 43 bytes and the message 45.
  message.reserve(2 + body_size);
  // The outer sequence, the version (0 stands for SNMPv1) and the header of the community string,
  // whose text follows.
  for (std::uint8_t b : {std::uint8_t{0x30}, static_cast<std::uint8_t>(body_size),
                         std::uint8_t{0x02}, std::uint8_t{0x01}, std::uint8_t{0x00},
                         std::uint8_t{0x04}, static_cast<std::uint8_t>(community.size())}) {
    message.push_back(b);
  }
  for (char c : community) {
    message.push_back(static_cast<std::uint8_t>(c));
  }
  for (std::uint8_t b : kPdu) {
    message.push_back(b);
  }
  return message;
}

}  // namespace korval::upssim
