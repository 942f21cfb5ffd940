// The suite's JSON, in one place. Documents are read and written with
// nlohmann's library: written on one line with bytes that are no UTF-8 as
// U+FFFD (the mail hand-over files, the bridge's API, korvalctl's --json),
// read without trusting what they hold (every reader of the suite's JSON,
// the journal's lines included). One writer of single strings stands beside
// it, for the journal's records, whose bytes the library cannot give: DEL and
// the C1 controls escaped too, and a length limit that cuts at a character.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korval {

// Appends text as a JSON string with its quotes: invalid bytes as U+FFFD, C0
// and C1 controls and DEL escaped ("\n", "\r", "\t" or "\u00XX"), and no
// more characters than fit into limit bytes of UTF-8, so that a field read
// back and written again stays as it is.
void AppendJsonString(std::string& out, std::string_view text,
                      size_t limit = std::numeric_limits<size_t>::max());

// The document on one line, no blanks; invalid UTF-8 becomes U+FFFD instead
// of breaking the document. Json is nlohmann::json (keys in the order of
// their names) or nlohmann::ordered_json (as inserted).
template <typename Json>
std::string JsonText(const Json& document) {
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}
// The same, ended by LF: a file's or a reply's whole body.
template <typename Json>
std::string DumpJson(const Json& document) {
  return JsonText(document) + "\n";
}

// The object that text holds; nullopt when it is no JSON or no object.
inline std::optional<nlohmann::json> ParseJsonObject(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object())
    return std::nullopt;
  return value;
}

// The member key of object as a T; fallback when it is missing or of another type.
template <typename T>
T JsonGet(const nlohmann::json& object, const char* key, T fallback) {
  const auto found = object.find(key);
  if (found == object.end())
    return fallback;
  try {
    return found->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

}  // namespace korval
