// Text from the data root (names, event texts) is outside input: any member
// of its group, or a forged journal line, may have put a line break or a
// terminal control into it. Before such text goes into a message whose lines
// mean something (a mail, its headers, a pop-up's arguments), every control
// character becomes "?": C0 (CR, LF and TAB included), DEL, and C1 as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace korval {

inline std::string ControlsAsQuestionMarks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out += '?';
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += '?';
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

}  // namespace korval
