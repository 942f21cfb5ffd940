// The kernel reads 30 event texts and 7 column titles; the code of each event
// text is fixed by the list of event codes, which this table mirrors.
#include "kernel/texts.h"

namespace korval::kernel {
namespace {

// Index = event code; nullptr where no key gives the text (0 and 18).
constexpr const char* kEventKeys[32] = {
    nullptr, "Sta20", "Sta21", "Sta3",  "Sta4",  "Sta15", "Sta16", "Sta14",
    "Sta24", "Sta27", "Sta9",  "Sta10", "Sta11", "Sta12", "Sta18", "Sta19",
    "Sta13", "Sta25", nullptr, "Sta26", "Sta28", "Sta29", "Sta30", "Sta31",
    "Sta32", "Sta33", "Sta34", "Sta35", "Sta36", "Sta37", "Sta38", "Sta39",
};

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
  for (size_t code = 0; code < texts.events_.size(); ++code) {
    if (kEventKeys[code] != nullptr)
      texts.events_[code] = file.Get(kEventKeys[code]);
  }
  for (size_t i = 0; i < texts.columns_.size(); ++i)
    texts.columns_[i] = file.Get(kColumnKeys[i]);
  return texts;
}

const std::string& KernelTexts::EventText(uint8_t code) const {
  return code < events_.size() ? events_[code] : kEmpty;
}

std::string KernelTexts::DataLogHeader(const std::string& separator) const {
  std::string header = columns_[0];
  for (size_t i = 1; i < columns_.size(); ++i)
    header += separator + columns_[i];
  return header;
}

}  // namespace korval::kernel
