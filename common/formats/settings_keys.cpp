/*
 * Accepts a text by its byte length and by the absence of control characters.
 */
#include "common/formats/settings_keys.h"

namespace korval {

bool IsSettingText(std::string_view text) {
  if (text.size() > kMaxSettingTextBytes)
    return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // U+0085 (C2 85) is refused, U+00A0 (C2 A0) passes.
    const bool c1 =
        byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (byte < 0x20 || byte == 0x7F || c1)
      return false;
  }
  return true;
}

}  // namespace korval
