// The display program's way into the two command files: the service command
// file of the data root and the kernel command file of a group, written as
// every outside writer of the suite writes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/base/clock.h"
#include "common/formats/command_writer.h"

namespace korval::display {

// A running kernel takes a command within a second.
inline constexpr std::chrono::milliseconds kKernelWait = kKernelCommandWait;

// How a kernel command waits for the kernel to take the one before it.
struct CommandWait {
  const Clock& clock;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds timeout{3000};
};

// Sleeps on the calling thread.
std::function<void(std::chrono::milliseconds)> RealSleep();

// Service command code in byte 0, zeros after it; the file is created with
// its bytes in place when missing. nullopt on success, else why it failed.
std::optional<std::string> PostService(const std::string& dataRoot, uint8_t code);

// A kernel command into the group's "Cmdbuffer.Dat", once the kernel has
// taken the previous one. A remote command names its device by address too
// and is refused when line target of the group's "IPList.txt" no longer holds
// that address.
std::optional<std::string> PostKernel(const std::string& groupFolder, uint8_t code, uint8_t target,
                                      uint8_t argument, const std::string& address,
                                      const CommandWait& wait);

}  // namespace korval::display
