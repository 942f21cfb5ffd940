// The kernel's texts from the chosen language file: the text of each event
// code (by its language key in the table of event codes) and the column titles
// of the daily data log. Loaded once at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/formats/language.h"
#include "common/model/event_codes.h"

namespace korval::kernel {

class KernelTexts {
 public:
  KernelTexts() = default;
  // Chooses the language by [Main] DefLang and Language of "KORVALManager.ini"
  // in dataRoot and the system language, then reads the file from programFolder.
  static KernelTexts Load(const std::string& programFolder, const std::string& dataRoot,
                          uint16_t systemLanguageId);
  static KernelTexts FromFile(const LanguageFile& file);

  // The text of an event code; empty for a code without a language key and
  // for a code that is not in the table.
  const std::string& EventText(uint8_t code) const;
  // The data-log header line: Dat0, Dat11, Dat12, Dat13, Dat16, Dat15, Dat14
  // joined by separator.
  std::string DataLogHeader(const std::string& separator) const;

 private:
  std::array<std::string, kEventCodeCount> events_{};  // index = row of the code table
  std::array<std::string, 7> columns_{};               // header order
};

}  // namespace korval::kernel
