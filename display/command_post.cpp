/*
 * Adapts the shared command writers to the display's convention, in which a returned text means
 * failure and nullopt success.
 */
#include "display/command_post.h"

#include "common/formats/command_writer.h"

namespace korval::display {

std::function<void(std::chrono::milliseconds)> RealSleep() {
  return RealSleeper();
}

std::optional<std::string> PostService(const std::string& dataRoot, uint8_t code) {
  std::string error;
  // The presence of the result marks the failure, not its content, so callers should test
  // has_value() and not whether the text is empty.
  if (!PostServiceCommand(dataRoot, code, &error))
    return error;
  return std::nullopt;
}

std::optional<std::string> PostKernel(const std::string& groupFolder, uint8_t code, uint8_t target,
                                      uint8_t argument, const std::string& address,
                                      const CommandWait& wait) {
  std::string error;
  if (!PostKernelCommand(groupFolder, CommandRecord{code, target, argument, 0, 0, 0, 0, 0}, address,
                         wait.timeout, wait.clock, wait.sleep, &error))
    return error;
  return std::nullopt;
}

}  // namespace korval::display
