#include "bridge/ascii_text.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace korval::bridge {
namespace {

bool PrintableAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// Made once: building the rules takes far longer than using them.
icu::Transliterator* ToLatin() {
  static const std::unique_ptr<icu::Transliterator> transliterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> made(
        icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    if (U_FAILURE(status))
      made.reset();
    return made;
  }();
  return transliterator.get();
}

// Names are few and change seldom; the table is emptied when it grows large.
constexpr size_t kMaxRemembered = 4096;

}  // namespace

std::string AsciiText(std::string_view utf8) {
  if (PrintableAscii(utf8))
    return std::string(utf8);
  static std::unordered_map<std::string, std::string> remembered;
  const std::string key(utf8);
  if (const auto found = remembered.find(key); found != remembered.end())
    return found->second;
  // Bytes that are not UTF-8 become U+FFFD here, and so "?" below.
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<int32_t>(key.size())));
  if (icu::Transliterator* latin = ToLatin())
    latin->transliterate(text);
  std::string out;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    out += c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '?';
  }
  if (remembered.size() >= kMaxRemembered)
    remembered.clear();
  remembered.emplace(key, out);
  return out;
}

}  // namespace korval::bridge
