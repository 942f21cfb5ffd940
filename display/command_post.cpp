#include "display/command_post.h"

#include <thread>

#include "common/files.h"

namespace korval::display {

std::function<void(std::chrono::milliseconds)> RealSleep() {
  return [](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); };
}

std::optional<std::string> PostService(const std::string& dataRoot, uint8_t code) {
  const std::string path = files::Resolve(dataRoot, "Cmdbuffer.Dat");
  if (!WriteCommandRecord(path, CommandRecord{code, 0, 0, 0, 0, 0, 0, 0}, files::Create::IfMissing))
    return "cannot write " + path;
  return std::nullopt;
}

std::optional<std::string> PostKernel(const std::string& groupFolder, uint8_t code, uint8_t target,
                                      uint8_t argument, const std::string& /*address*/,
                                      const CommandWait& wait) {
  const std::string path = files::Resolve(groupFolder, "Cmdbuffer.Dat");
  const auto end = wait.clock.Monotonic() + wait.timeout;
  while (true) {
    const auto previous = ReadCommandRecord(path);
    if (!previous || (*previous)[0] == 0)
      break;
    if (wait.clock.Monotonic() >= end)
      return "the kernel has not taken the previous command of " + path;
    wait.sleep(std::chrono::milliseconds(100));
  }
  if (!WriteCommandRecord(path, CommandRecord{code, target, argument, 0, 0, 0, 0, 0},
                          files::Create::IfMissing))
    return "cannot write " + path;
  return std::nullopt;
}

}  // namespace korval::display
