/*
 * Converts the trap counts to one line of JSON and back, and stores it in the data root. Decoding
 * is lenient: only a text that is not a JSON object is refused as a whole, while a wrong or
 * missing number reads as 0 and a group without a usable port is left out. The groups keep the
 * order they come in; nothing here sorts them.
 */
#include "common/formats/trap_state.h"

#include <nlohmann/json.hpp>

#include "common/platform/files.h"

namespace korval {
namespace {

using nlohmann::json;

// A value of -1, 2.5 or "3" reads as 0.
uint64_t Count(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

}  // namespace

std::string EncodeTrapState(const TrapState& state) {
  json groups = json::array();
  for (const TrapGroupCounts& g : state.groups) {
    groups.push_back(
        {{"group", g.group}, {"received", g.received}, {"dropped", g.dropped}, {"polls", g.polls}});
  }
  const json document = {{"updated", state.updated}, {"groups", groups}, {"unlisted", state.unlisted}};
  return document.dump() + "\n";
}

std::optional<TrapState> DecodeTrapState(const std::string& text) {
  // With false as the third argument a syntax error yields a discarded value, which is no object,
  // instead of an exception.
  const json document = json::parse(text, nullptr, false);
  if (!document.is_object())
    return std::nullopt;
  TrapState state;
  if (const auto it = document.find("updated"); it != document.end() && it->is_number())
    state.updated = it->get<double>();
  state.unlisted = Count(document, "unlisted");
  if (const auto it = document.find("groups"); it != document.end() && it->is_array()) {
    for (const json& g : *it) {
      // The order matters: operator[] on a const object needs the key to exist, and get throws on
      // a wrong type. Without the range test 70000 would be cast to 4464.
      if (!g.is_object() || !g.contains("group") || !g["group"].is_number_unsigned() ||
          g["group"].get<uint64_t>() == 0 || g["group"].get<uint64_t>() > 65535)
        continue;
      state.groups.push_back({static_cast<uint16_t>(g["group"].get<uint64_t>()),
                              Count(g, "received"), Count(g, "dropped"), Count(g, "polls")});
    }
  }
  return state;
}

std::optional<TrapState> ReadTrapState(const std::string& dataRoot) {
  const std::optional<std::string> path = files::ResolveExisting(dataRoot, kTrapStateFileName);
  if (!path)
    return std::nullopt;
  const std::optional<std::string> text = files::ReadFile(*path);
  return text ? DecodeTrapState(*text) : std::nullopt;
}

bool WriteTrapState(const std::string& dataRoot, const TrapState& state, std::string* error) {
  const std::string text = EncodeTrapState(state);
  return files::ReplaceWhole(files::Resolve(dataRoot, kTrapStateFileName),
                             std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                             error);
}

}  // namespace korval
