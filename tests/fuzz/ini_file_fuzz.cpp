// INI texts as "KORVAL.ini" and "KORVALManager.ini" arrive from outside. Input:
// the file text; its first 8 bytes also give the battery date written back.
//
// Beyond crashes: the kernel writes one key back into a file that anybody in
// the group may have edited, so after SetInt the file's text must read back
// with that key at its new value and every other key the programs read
// unchanged, also after the next write-back.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "common/formats/ini_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace korval {
namespace {

// Keys that the kernel, the tray manager and the mail notifier read.
constexpr std::pair<const char*, const char*> kKeys[] = {
    {"Record", "Enable"}, {"Record", "Interval"},  {"Setting", "BatteryDate"},
    {"Main", "DefLang"},  {"Main", "Language"},    {"Main", "PopMsg"},
    {"Main", "PopTime"},  {"Kernel", "Community"}, {"Email", "Server"},
};

void CheckSameKeys(const IniFile& a, const IniFile& b, const char* except) {
  for (const auto& [section, key] : kKeys) {
    if (std::strcmp(key, except) == 0)
      continue;
    KORVAL_FUZZ_REQUIRE(a.HasKey(section, key) == b.HasKey(section, key));
    KORVAL_FUZZ_REQUIRE(a.GetString(section, key, "?") == b.GetString(section, key, "?"));
    KORVAL_FUZZ_REQUIRE(a.GetInt(section, key, -7) == b.GetInt(section, key, -7));
  }
}

}  // namespace
}  // namespace korval

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korval;
  const std::string text(reinterpret_cast<const char*>(data), size);
  IniFile ini;
  if (!ini.LoadText(text))
    return 0;
  for (const auto& [section, key] : kKeys) {
    const int64_t value = ini.GetInt(section, key, 0);
    const std::string string = ini.GetString(section, key);
    KORVAL_FUZZ_REQUIRE(ini.HasKey(section, key) || (value == 0 && string.empty()));
  }

  int64_t written = 0;
  std::memcpy(&written, data, std::min(size, sizeof written));
  IniFile saved;
  saved.LoadText(ini.Text());
  CheckSameKeys(ini, saved, "");

  ini.SetInt("Setting", "BatteryDate", written);
  IniFile reread;
  KORVAL_FUZZ_REQUIRE(reread.LoadText(ini.Text()));
  KORVAL_FUZZ_REQUIRE(reread.GetInt("Setting", "BatteryDate", 0) == written);
  CheckSameKeys(ini, reread, "BatteryDate");
  CheckSameKeys(saved, reread, "BatteryDate");

  // Saved again and again, the file keeps what it says.
  reread.SetInt("Setting", "BatteryDate", written);
  IniFile again;
  KORVAL_FUZZ_REQUIRE(again.LoadText(reread.Text()));
  CheckSameKeys(reread, again, "");
  return 0;
}
