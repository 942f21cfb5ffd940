// Language files and the language choice. Input parts (separated by 1E):
//   0 the language file, kept as "English.txt" of the program folder,
//   1 "KORVALManager.ini" of the data root (missing: no settings file).
// Beside the program folder lies a decoy language file whose texts must never
// be chosen: "DefLang" is written by anybody in the group and may only name a
// file of the program folder.
//
// Beyond crashes: no kernel text holds a line end, since each one becomes part
// of a line of "LastEvent.Txt" or of a data-log header; keys match without
// regard to case; a file read from disk gives what its text parses to.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/formats/language.h"
#include "kernel/texts.h"
#include "tests/fuzz/fuzz_support.h"

namespace korval {
namespace {

constexpr const char* kDecoyText = "LEAKED";
constexpr const char* kSomeKeys[] = {"Sta20", "Sta3", "Sta39", "Dat0", "Dat16", "Dis31", "Mai9"};

const fuzz::Scratch& TheScratch() {
  static const fuzz::Scratch scratch;
  return scratch;
}

bool OneLine(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos;
}

void CheckTexts(const kernel::KernelTexts& texts, bool decoyPossible) {
  for (int code = 0; code < 256; ++code) {
    const std::string& text = texts.EventText(static_cast<uint8_t>(code));
    KORVAL_FUZZ_REQUIRE(OneLine(text));
    KORVAL_FUZZ_REQUIRE(decoyPossible || text.find(kDecoyText) == std::string::npos);
  }
  const std::string header = texts.DataLogHeader(";");
  KORVAL_FUZZ_REQUIRE(OneLine(header));
  KORVAL_FUZZ_REQUIRE(decoyPossible || header.find(kDecoyText) == std::string::npos);
}

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return upper;
}

}  // namespace
}  // namespace korval

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korval;
  const std::vector<std::string_view> parts = fuzz::SplitParts({data, size}, 2);
  const std::string_view language = parts[0];
  const bool decoyPossible = language.find(kDecoyText) != std::string_view::npos;

  const LanguageFile parsed = LanguageFile::Parse(language);
  KORVAL_FUZZ_REQUIRE(parsed.loaded());
  for (const char* key : kSomeKeys) {
    KORVAL_FUZZ_REQUIRE(parsed.Get(key) == parsed.Get(Upper(key)));
    KORVAL_FUZZ_REQUIRE(OneLine(parsed.Get(key)));
  }
  CheckTexts(kernel::KernelTexts::FromFile(parsed), decoyPossible);

  const std::string run = TheScratch().Fresh();
  const std::string programFolder = run + "program/";
  const std::string dataRoot = run + "data/";
  fuzz::PutBytes(run + "Decoy.txt", std::string("Sta20=") + kDecoyText + "\r\nDat0=" + kDecoyText);
  std::filesystem::create_directory(programFolder);
  std::filesystem::create_directory(dataRoot);
  fuzz::PutBytes(programFolder + "English.txt", language);
  if (const auto settings = fuzz::Part(parts, 1))
    fuzz::PutBytes(dataRoot + "KORVALManager.ini", *settings);

  const LanguageFile loaded = LanguageFile::Load(programFolder + "english.TXT");
  KORVAL_FUZZ_REQUIRE(loaded.loaded());
  KORVAL_FUZZ_REQUIRE(loaded.size() == parsed.size());
  for (const char* key : kSomeKeys)
    KORVAL_FUZZ_REQUIRE(loaded.Get(key) == parsed.Get(key));

  CheckTexts(kernel::KernelTexts::Load(programFolder, dataRoot, 1049), decoyPossible);
  return 0;
}
