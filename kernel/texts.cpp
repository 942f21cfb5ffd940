// The kernel reads the text of every event code that has a language key, and
// 7 column titles.
#include "kernel/texts.h"

namespace korval::kernel {
namespace {

// Column order of the data-log samples.
constexpr const char* kColumnKeys[7] = {"Dat0",  "Dat11", "Dat12", "Dat13",
                                        "Dat16", "Dat15", "Dat14"};

const std::string kEmpty;

}  // namespace

KernelTexts KernelTexts::Load(const std::string& programFolder, const std::string& dataRoot,
                              uint16_t systemLanguageId) {
  return FromFile(LoadChosenLanguage(programFolder, dataRoot, systemLanguageId, kKernelLanguages));
}

KernelTexts KernelTexts::FromFile(const LanguageFile& file) {
  KernelTexts texts;
  for (size_t i = 0; i < kEventCodeCount; ++i) {
    if (kEventCodes[i].languageKey != nullptr)
      texts.events_[i] = file.Get(kEventCodes[i].languageKey);
  }
  for (size_t i = 0; i < texts.columns_.size(); ++i)
    texts.columns_[i] = file.Get(kColumnKeys[i]);
  return texts;
}

const std::string& KernelTexts::EventText(uint8_t code) const {
  const std::optional<size_t> index = EventCodeIndex(code);
  return index ? events_[*index] : kEmpty;
}

std::string KernelTexts::DataLogHeader(const std::string& separator) const {
  std::string header = columns_[0];
  for (size_t i = 1; i < columns_.size(); ++i)
    header += separator + columns_[i];
  return header;
}

}  // namespace korval::kernel
