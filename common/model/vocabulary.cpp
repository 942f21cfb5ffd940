/*
 * Chooses the words shown for a device's state, kind and run time. Each choice first yields a
 * language key; Word then asks the reader's source for its text and falls back to English. Keys
 * stay separate from words, so a caller can take either.
 */
#include "common/model/vocabulary.h"

#include <cstdio>

#include "common/formats/display_texts.h"

namespace korval {
namespace {

constexpr const char* kNoReplyKey = "Dsp39";
constexpr const char* kSecondsKey = "Dsp44";

// The kinds of a display record and the keys of their words.
struct KindWords {
  uint8_t kind;
  const char* key;
};
constexpr KindWords kKinds[] = {
    {kKindAgent, "Dsp41"},
    {kKindVantrox, "Dsp42"},
    {kKindSAgent, "Dsp43"},
};
constexpr const char* kUnidentifiedKey = "Dsp40";

// Fills the first "%1" only; a text without one comes back unchanged.
std::string Replace(std::string text, const std::string& value) {
  const size_t at = text.find("%1");
  if (at != std::string::npos)
    text.replace(at, 2, value);
  return text;
}

}  // namespace

std::string Word(const char* key, const WordSource& words) {
  // Calling an empty std::function throws, so it is tested before use.
  if (words) {
    std::string text = words(key);
    if (!text.empty())
      return text;
  }
  return DisplayEnglishText(key);
}

const char* StateWordKey(DeviceState state, bool neverAnswered) {
  if (state == DeviceState::LinkLost && neverAnswered)
    return kNoReplyKey;
  return LookOf(state).textKey;
}

std::string StateWord(DeviceState state, bool neverAnswered, const WordSource& words) {
  return Word(StateWordKey(state, neverAnswered), words);
}

const char* KindWordKey(uint8_t kind) {
  for (const KindWords& k : kKinds) {
    if (k.kind == kind)
      return k.key;
  }
  return kUnidentifiedKey;
}

std::string KindWord(uint8_t kind, const WordSource& words) {
  return Word(KindWordKey(kind), words);
}

std::string RuntimeText(unsigned seconds, const WordSource& words) {
  if (seconds < 60)
    return Replace(Word(kSecondsKey, words), std::to_string(seconds));
  char text[24];
  // Whole minutes only, the rest is dropped: 7530 s gives 7530/3600 = 2 and 125 % 60 = 5, so
  // "2:05", and 119 s gives "0:01".
  std::snprintf(text, sizeof text, "%u:%02u", seconds / 3600, seconds / 60 % 60);
  return text;
}

}  // namespace korval
