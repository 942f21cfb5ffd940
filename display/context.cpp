/*
 * Builds the context that the pages share: the data root is resolved first, then the struct is
 * filled, then the texts are loaded. A caller that already holds a resolved root enters at the
 * second overload.
 */
#include "display/context.h"

namespace korval::display {

ResolvedDataRoot FindDataRoot(const std::string& programFolder,
                              const std::string& sharedDataFolder, char localeSeparator) {
  return ResolveDataRoot(DataRootUser::Display, {.programFolder = programFolder,
                                                 .sharedDataFolder = sharedDataFolder,
                                                 .localeSeparator = localeSeparator});
}

DisplayContext MakeContext(const Clock& clock, const std::string& programFolder,
                           const std::string& sharedDataFolder, char localeSeparator,
                           uint16_t systemLanguageId) {
  return MakeContext(clock, programFolder,
                     FindDataRoot(programFolder, sharedDataFolder, localeSeparator),
                     systemLanguageId);
}

DisplayContext MakeContext(const Clock& clock, const std::string& programFolder,
                           const ResolvedDataRoot& root, uint16_t systemLanguageId) {
  // The clock is held by reference twice, here and inside the command wait, so it must outlive the
  // context. kKernelWait replaces the default time-out of CommandWait.
  DisplayContext context{clock,
                         programFolder,
                         root.dataRoot,
                         root.listSeparator,
                         {},
                         {clock, RealSleep(), kKernelWait}};
  // Loaded after the aggregate is built, because the call takes the data root from it.
  context.texts = DisplayTexts::Load(programFolder, context.dataRoot, systemLanguageId);
  return context;
}

}  // namespace korval::display
