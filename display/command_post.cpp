#include "display/command_post.h"

#include <thread>

#include "common/files.h"
#include "common/ipv4.h"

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
                                      uint8_t argument, const std::string& address,
                                      const CommandWait& wait) {
  CommandRecord record{code, target, argument, 0, 0, 0, 0, 0};
  if (code >= 5 && code <= 13) {
    const auto lines = files::ReadLines(files::Resolve(groupFolder, "IPList.txt"));
    if (!lines || target >= lines->size() || (*lines)[target] != address || !IsDottedIPv4(address))
      return "line " + std::to_string(target) + " of the device list no longer holds " + address;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
      const size_t dot = address.find('.', at);
      record[3 + part] = static_cast<uint8_t>(std::stoi(address.substr(at, dot - at)));
      at = dot + 1;
    }
  }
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
  if (!WriteCommandRecord(path, record, files::Create::IfMissing))
    return "cannot write " + path;
  return std::nullopt;
}

}  // namespace korval::display
