/*
 * Turns scenario text into device states and a list of timed changes, stopping at the first error
 * with an exception that names file and line. ParseScenario cuts the text at newlines; the parser
 * splits each line into words and picks a handler by the first one. The handlers share the
 * scenario under construction, so a device must be declared above the lines that refer to it.
 * Values go through SetKey, which the simulator also uses during the run.
 */
#include "tools/upssim/scenario.h"

#include <algorithm>
#include <charconv>

namespace korval::upssim {

namespace {

constexpr std::size_t kMaxLineSize = 4096;
constexpr std::size_t kMaxDevices = 250;
// Thirty days, 2,592,000,000 ms. The LL matters: the product does not fit a 32-bit int.
constexpr std::int64_t kMaxTimeMs = 30LL * 24 * 3600 * 1000;

struct Parser {
  std::string_view file_name;
  int line_number = 0;
  Scenario scenario;

  [[noreturn]] void Fail(const std::string& what) const {
    throw ScenarioError(std::string(file_name) + ":" + std::to_string(line_number) + ": " + what);
  }

  // The pointer goes into scenario.devices, so it holds only until DeviceLine appends the next
  // device.
  DeviceState* FindDevice(std::string_view name) {
    for (auto& device : scenario.devices) {
      if (device.name == name) {
        return &device;
      }
    }
    return nullptr;
  }

  DeviceState& Device(std::string_view name) {
    DeviceState* device = FindDevice(name);
    if (device == nullptr) {
      Fail("unknown device \"" + std::string(name) + "\"");
    }
    return *device;
  }

  // Splits at the first '=', so "a=b=c" gives the key "a" and the value "b=c". An empty value
  // passes here; an empty key does not.
  std::pair<std::string, std::string> KeyValue(const std::string& word) const {
    const auto eq = word.find('=');
    if (eq == std::string::npos || eq == 0) {
      Fail("expected key=value, found \"" + word + "\"");
    }
    return {word.substr(0, eq), word.substr(eq + 1)};
  }

  void Apply(DeviceState& device, const std::pair<std::string, std::string>& kv, bool initial) {
    if (auto error = SetKey(device, kv.first, kv.second, initial)) {
      Fail(error->message);
    }
  }

  // A number without a unit counts as seconds: "5" and "5s" both give 5000, "2m" gives 120000.
  std::int64_t Duration(std::string_view text) const {
    std::int64_t scale = 1000;
    // "ms" is tested first because "250ms" also ends with "s"; cutting only that would leave
    // "250m", which is not a number.
    if (text.ends_with("ms")) {
      scale = 1;
      text.remove_suffix(2);
    } else if (text.ends_with("s")) {
      text.remove_suffix(1);
    } else if (text.ends_with("m")) {
      scale = 60000;
      text.remove_suffix(1);
    }
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The test on ptr refuses trailing characters, as in "1.5". The limit is divided instead of
    // the value multiplied, so the product below cannot overflow: in minutes the largest value is
    // 2592000000 / 60000 = 43200.
    if (text.empty() || ec != std::errc() || ptr != end || value < 0 ||
        value > kMaxTimeMs / scale) {
      Fail("bad time \"" + std::string(text) + "\": expected a number with ms, s or m");
    }
    return value * scale;
  }

  void DeviceLine(const std::vector<std::string>& words) {
    if (words.size() < 4) {
      Fail("expected: device NAME KIND ADDRESS [key=value ...]");
    }
    if (!IsDeviceName(words[1])) {
      Fail("bad device name \"" + words[1] + "\": letters, digits, '_' and '-', up to 32");
    }
    if (FindDevice(words[1]) != nullptr) {
      Fail("device \"" + words[1] + "\" is declared twice");
    }
    const auto kind = ParseKind(words[2]);
    if (!kind) {
      Fail("unknown kind \"" + words[2] + "\": expected agent, vantrox or sagent");
    }
    if (!IsLoopbackAddress(words[3])) {
      Fail("bad address \"" + words[3] + "\": expected a dotted IPv4 address in 127.0.0.0/8");
    }
    for (const auto& other : scenario.devices) {
      if (other.address == words[3]) {
        Fail("address " + words[3] + " is already used by device \"" + other.name + "\"");
      }
    }
    if (scenario.devices.size() >= kMaxDevices) {
      Fail("too many devices (at most " + std::to_string(kMaxDevices) + ")");
    }
    DeviceState device;
    device.name = words[1];
    device.kind = *kind;
    device.address = words[3];
    // The default goes in before the pairs are applied, so it cannot overwrite anything they set.
    device.system_name = DefaultSystemName(*kind);
    for (std::size_t i = 4; i < words.size(); ++i) {
      Apply(device, KeyValue(words[i]), true);
    }
    scenario.devices.push_back(std::move(device));
  }

  void SetLine(const std::vector<std::string>& words) {
    if (words.size() < 3) {
      Fail("expected: set NAME key=value [key=value ...]");
    }
    // Changes the stored initial state at once, so a set line takes effect before the run starts
    // even when it stands below an at line.
    DeviceState& device = Device(words[1]);
    for (std::size_t i = 2; i < words.size(); ++i) {
      Apply(device, KeyValue(words[i]), false);
    }
  }

  void AtLine(const std::vector<std::string>& words) {
    if (words.size() < 4) {
      Fail("expected: at TIME NAME key=value [key=value ...] [for DURATION]");
    }
    TimedChange change;
    change.at_ms = Duration(words[1]);
    change.device = words[2];
    // Values are checked against a copy, so a bad one is refused here and
    // not when the run reaches it.
    DeviceState probe = Device(words[2]);
    // `end` marks where the pairs stop. "at 10s ups1 a=1 for 5s" has 6 words with "for" at index
    // 4, so it drops to 4 and the loop takes only words[3].
    std::size_t end = words.size();
    if (end >= 2 && words[end - 2] == "for") {
      change.for_ms = Duration(words[end - 1]);
      end -= 2;
    }
    if (end <= 3) {
      Fail("expected at least one key=value");
    }
    for (std::size_t i = 3; i < end; ++i) {
      if (words[i] == "for") {
        Fail("\"for\" must be followed by one duration at the end of the line");
      }
      auto kv = KeyValue(words[i]);
      // The probe keeps each accepted pair, so a later pair is checked against the state the
      // earlier ones leave, as in the run.
      Apply(probe, kv, false);
      change.changes.push_back(std::move(kv));
    }
    scenario.timeline.push_back(std::move(change));
  }

  void Line(std::string_view line) {
    if (line.size() > kMaxLineSize) {
      Fail("line longer than " + std::to_string(kMaxLineSize) + " characters");
    }
    // Lines are cut at '\n' only; with CRLF line ends the '\r' would otherwise stick to the last
    // word.
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    const auto words = SplitWords(line);
    if (!words) {
      Fail("unterminated quote");
    }
    if (words->empty()) {
      return;
    }
    const std::string& statement = words->front();
    if (statement == "device") {
      DeviceLine(*words);
    } else if (statement == "set") {
      SetLine(*words);
    } else if (statement == "at") {
      AtLine(*words);
    } else {
      Fail("unknown statement \"" + statement + "\": expected device, set or at");
    }
  }
};

}  // namespace

// in_word is kept apart from the text, so that a bare pair of quotes still yields an empty word.
// There is no escape character, and '#' ends the line even inside an unquoted word: "a#b" gives
// "a".
std::optional<std::vector<std::string>> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (char c : line) {
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
      continue;
    }
    if (c == '#') {
      break;
    }
    if (c == ' ' || c == '\t') {
      if (in_word) {
        words.push_back(std::move(word));
        word.clear();
        in_word = false;
      }
      continue;
    }
    in_word = true;
    if (c == '"') {
      quoted = true;
    } else {
      word += c;
    }
  }
  if (quoted) {
    return std::nullopt;
  }
  if (in_word) {
    words.push_back(std::move(word));
  }
  return words;
}

// The fourth part takes all the remaining text, so extra parts fail the digit test: in
// "127.0.0.1.5" it is "1.5".
bool IsLoopbackAddress(std::string_view text) {
  int parts[4] = {};
  for (int i = 0; i < 4; ++i) {
    const auto dot = text.find('.');
    const std::string_view part = i < 3 ? text.substr(0, dot) : text;
    if ((i < 3 && dot == std::string_view::npos) || part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    // One to three digits are certain here, so the conversion cannot fail and its result needs no
    // check.
    std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (parts[i] > 255) {
      return false;
    }
    if (i < 3) {
      text.remove_prefix(dot + 1);
    }
  }
  return parts[0] == 127;
}

// Without blanks, a name stays one field in control lines and in the log.
bool IsDeviceName(std::string_view text) {
  return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

Scenario ParseScenario(std::string_view text, std::string_view file_name) {
  Parser parser;
  parser.file_name = file_name;
  while (!text.empty()) {
    ++parser.line_number;
    const auto end = text.find('\n');
    parser.Line(text.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  if (parser.scenario.devices.empty()) {
    parser.line_number = std::max(parser.line_number, 1);
    parser.Fail("no device declared");
  }
  // A member of a local object is not moved implicitly on return; without std::move the scenario
  // would be copied.
  return std::move(parser.scenario);
}

}  // namespace korval::upssim
