// The one form in which the suite writes a device address: dotted IPv4 as the
// UDP layer reports a sender. Only such a text is sent to or becomes part of a path.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korval {

// Four decimal numbers 0..255 joined by points, without leading zeros, signs or
// blanks.
constexpr bool IsDottedIPv4(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
      return false;
    ++parts;
    if (parts == 4)
      return i == text.size();
    if (i >= text.size() || text[i] != '.')
      return false;
    ++i;
  }
}

// The four numbers of a dotted IPv4 text, most significant first; nullopt for
// any other text.
constexpr std::optional<std::array<uint8_t, 4>> IPv4Bytes(std::string_view text) {
  if (!IsDottedIPv4(text))
    return std::nullopt;
  std::array<uint8_t, 4> bytes{};
  size_t part = 0;
  for (const char c : text) {
    if (c == '.')
      ++part;
    else
      bytes[part] = static_cast<uint8_t>(bytes[part] * 10 + (c - '0'));
  }
  return bytes;
}

}  // namespace korval
