// What every page of the display window works with: the folders, the list
// separator of the suite's CSV files, the texts and the clock.
#pragma once

#include <string>

#include "common/clock.h"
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

  std::string GroupFolder(uint16_t port) const { return dataRoot + std::to_string(port) + "/"; }
  QString Text(const char* key) const { return texts.Get(key); }
};

}  // namespace korval::display
