// What every page of the display window works with: the folders, the list
// separator of the suite's CSV files, the texts and the clock.
#pragma once

#include <string>

#include "common/base/clock.h"
#include "common/formats/userpath.h"
#include "display/command_post.h"
#include "display/texts.h"

namespace korval::display {

struct DisplayContext {
  const Clock& clock;
  std::string programFolder;  // ends with "/"
  std::string dataRoot;       // ends with "/"
  std::string listSeparator;  // never empty
  DisplayTexts texts;
  CommandWait wait;

  std::string GroupFolder(uint16_t port) const { return korval::GroupFolder(dataRoot, port); }
  QString Text(const char* key) const { return texts.Get(key); }
};

// The display program's data root and list separator from "UserPath.dat" of
// the program folder: the shared data folder when the file is missing or
// names none, with the locale's separator when the file is missing.
ResolvedDataRoot FindDataRoot(const std::string& programFolder,
                              const std::string& sharedDataFolder, char localeSeparator);

// The context of the running program: the data root found as above and the
// texts of the chosen language.
DisplayContext MakeContext(const Clock& clock, const std::string& programFolder,
                           const std::string& sharedDataFolder, char localeSeparator,
                           uint16_t systemLanguageId);
DisplayContext MakeContext(const Clock& clock, const std::string& programFolder,
                           const ResolvedDataRoot& root, uint16_t systemLanguageId);

}  // namespace korval::display
