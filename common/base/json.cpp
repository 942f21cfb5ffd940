/*
 * Walks the text with Utf8Sequence, charges each character against what is left of the limit, and
 * writes it escaped or, through AppendUtf8, as it is.
 */
#include "common/base/json.h"

#include <cstdio>

#include "common/base/utf8.h"

namespace korval {

void AppendJsonString(std::string& out, std::string_view text, size_t limit) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    uint32_t codePoint = 0;
    size_t length = Utf8Sequence(text, i, codePoint);
    if (length == 0) {
      codePoint = 0xFFFD;
      length = 1;
    }
    // The limit counts the decoded character, not its escape, and a bad byte counts as U+FFFD:
    // with limit 4, two bad bytes give one U+FFFD (3 bytes).
    const size_t size = Utf8Size(codePoint);
    if (size > limit) {
      break;
    }
    limit -= size;
    if (codePoint == '"' || codePoint == '\\') {
      out += '\\';
      out += static_cast<char>(codePoint);
    } else if (codePoint == '\n') {
      out += "\\n";
    } else if (codePoint == '\r') {
      out += "\\r";
    } else if (codePoint == '\t') {
      out += "\\t";
    } else if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(codePoint));
      out += escaped;
    } else {
      AppendUtf8(out, codePoint);
    }
    i += length;
  }
  out += '"';
}

}  // namespace korval
