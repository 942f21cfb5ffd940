// Texts for the NUT protocol, whose clients take printable ASCII only: a
// display name in Russian or Chinese becomes its Latin transliteration
// (ICU's "Any-Latin; Latin-ASCII"), and what has no such form becomes "?".
// /metrics and the JSON keep the UTF-8 as it is.
#pragma once

#include <string>
#include <string_view>

namespace korval::bridge {

// Printable ASCII (0x20 to 0x7E) only; bytes that are not UTF-8 and control
// characters become "?" too.
std::string AsciiText(std::string_view utf8);

}  // namespace korval::bridge
