#include "display/context.h"

#include "common/platform/files.h"
#include "common/formats/userpath.h"

namespace korval::display {

DisplayContext MakeContext(const Clock& clock, const std::string& programFolder,
                           const std::string& sharedDataFolder, char localeSeparator,
                           uint16_t systemLanguageId) {
  DisplayContext context{clock,
                         programFolder,
                         sharedDataFolder,
                         std::string(1, localeSeparator),
                         {},
                         {clock, RealSleep(), kKernelWait}};
  if (const auto userPath = ReadUserPath(programFolder)) {
    context.dataRoot = userPath->dataRoot;
    context.listSeparator = userPath->listSeparator;
  }
  if (context.dataRoot.empty() || context.dataRoot.back() != '/')
    context.dataRoot += '/';
  files::AddDataRoot(context.dataRoot);
  context.texts = DisplayTexts::Load(programFolder, context.dataRoot, systemLanguageId);
  return context;
}

}  // namespace korval::display
