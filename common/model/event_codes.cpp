/*
 * Writes the ascending event table as text, folding consecutive codes into runs: 1 to 31 and 121
 * to 125 give "1 to 31, 121 to 125".
 */
#include "common/model/event_codes.h"

namespace korval {

std::string EventCodesText() {
  std::string text;
  for (size_t i = 0; i < kEventCodeCount;) {
    size_t last = i;
    while (last + 1 < kEventCodeCount && kEventCodes[last + 1].code == kEventCodes[last].code + 1)
      ++last;
    if (!text.empty())
      text += ", ";
    text += std::to_string(kEventCodes[i].code);
    if (last != i)
      text += " to " + std::to_string(kEventCodes[last].code);
    i = last + 1;
  }
  return text;
}

}  // namespace korval
