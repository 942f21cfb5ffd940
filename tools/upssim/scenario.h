// The scenario file: which devices to play, their initial state and the timed
// changes. A line-based format (see README.md); every error names its line.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/upssim/device.h"

namespace korval::upssim {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct TimedChange {
  std::int64_t at_ms = 0;
  std::string device;
  KeyValues changes;
  std::optional<std::int64_t> for_ms;  // the changes are undone after this long
};

struct Scenario {
  std::vector<DeviceState> devices;   // with their initial state applied
  std::vector<TimedChange> timeline;  // in file order
};

// "FILE:LINE: what is wrong"
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Scenario ParseScenario(std::string_view text, std::string_view file_name);

// Splits a line into words; a word may hold a double-quoted part with blanks
// (name="Lab UPS"), whose quotes are removed. '#' outside quotes ends the line.
// nullopt for an unterminated quote.
std::optional<std::vector<std::string>> SplitWords(std::string_view line);

bool IsLoopbackAddress(std::string_view text);
bool IsDeviceName(std::string_view text);

}  // namespace korval::upssim
