/*
 * Bounds the two mail timing settings: -5 becomes 0, and 99999 becomes 3600 or 10080.
 */
#include "common/formats/mail_keys.h"

#include <algorithm>

namespace korval {

int64_t ClampDigestSeconds(int64_t value) {
  return std::clamp<int64_t>(value, 0, 3600);
}

int64_t ClampRepeatMinutes(int64_t value) {
  return std::clamp<int64_t>(value, 0, 10080);
}

}  // namespace korval
