// UTF-8 as the suite checks it: the one walker that says where a valid
// sequence ends, so that every writer that must not pass on bytes that are no
// UTF-8 (the journal, the hand-over files, the bridge's texts) draws the line
// at the same place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korval {

// The length of the valid UTF-8 sequence at text[i] (i < text.size()) and its
// code point, or 0 when the bytes there are no valid sequence (overlong
// forms, surrogates and values past U+10FFFF included).
size_t Utf8Sequence(std::string_view text, size_t i, uint32_t& codePoint);
inline size_t Utf8Sequence(std::string_view text, size_t i) {
  uint32_t ignored = 0;
  return Utf8Sequence(text, i, ignored);
}
bool IsValidUtf8(std::string_view text);
// Appends the UTF-8 of a code point (at most U+10FFFF).
void AppendUtf8(std::string& out, uint32_t codePoint);
// The number of bytes of the UTF-8 of a code point.
constexpr size_t Utf8Size(uint32_t codePoint) {
  return codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
}

}  // namespace korval
