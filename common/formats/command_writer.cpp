// Outside writers of the command files. Both files are shared with a reader
// that clears (kernel) or deletes (service) them, so the writer works with
// whatever it finds at that moment: an existing file is written under its lock,
// a missing one is created whole by linking a finished temporary file.
#include "common/formats/command_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/formats/device_lists.h"
#include "common/platform/files.h"
#include "common/base/ipv4.h"

namespace korval {
namespace {

// Between two looks at a kernel command file that still holds a command.
constexpr std::chrono::milliseconds kKernelPoll{100};
// A file found and then deleted by its reader before it could be written is
// looked for again this often.
constexpr int kAttempts = 5;

void SetError(std::string* error, std::string text) {
  if (error != nullptr)
    *error = std::move(text);
}

using files::Made;

// Creates path with the record in place, never replacing what has appeared
// under the name meanwhile (Exists then).
Made CreateInPlace(const std::string& path, const CommandRecord& record, std::string* error) {
  return files::CreateWhole(path, record, error);
}

// Whether the open file still has a name, i.e. its reader has not deleted it
// while this writer waited for the lock.
bool StillLinked(const files::LockedFile& file) {
  struct stat st {};
  return fstat(file.fd(), &st) == 0 && st.st_nlink > 0;
}

std::string CodeText(uint8_t code) {
  return std::to_string(static_cast<unsigned>(code));
}

// The refusal of a remote command whose line of the device list does not hold
// deviceAddress (any more); empty when the command may go.
std::string CheckRemoteTarget(const std::string& groupFolder, const CommandRecord& record,
                              const std::string& deviceAddress) {
  const std::string path = files::Resolve(groupFolder, kDeviceListFileName);
  std::string problem;
  const auto lists = ReadListedDevices(groupFolder, MissingList::ReadsEmpty, &problem);
  if (!lists)
    return problem;
  const size_t index = record[1];
  if (index >= lists->DeviceCount() || lists->addresses[index] != deviceAddress) {
    return "line " + std::to_string(index) + " of " + path + " no longer holds " + deviceAddress +
           "; the command was not sent";
  }
  return {};
}

// Bytes 3 to 6: the four numbers of a dotted IPv4 address, most significant first.
void StoreAddress(CommandRecord& record, const std::string& deviceAddress) {
  const auto bytes = IPv4Bytes(deviceAddress).value_or(std::array<uint8_t, 4>{});
  std::copy(bytes.begin(), bytes.end(), record.begin() + 3);
}

enum class Attempt { Written, Busy, Vanished, Failed };

// One look at the kernel command file: written when it is missing or its code
// is 0 (or a pending reload covers the new one), Busy (with *busyCode) while
// the kernel has not taken the last command.
Attempt TryKernelCommand(const std::string& path, const CommandRecord& record, uint8_t* busyCode,
                         std::string* error) {
  if (!files::Exists(path)) {
    switch (CreateInPlace(path, record, error)) {
      case Made::Created:
        return Attempt::Written;
      case Made::Exists:
        break;
      case Made::Failed:
        return Attempt::Failed;
    }
  }
  files::LockedFile file(path, files::LockedFile::Mode::ReadWrite, false);
  if (!file.ok()) {
    if (!files::Exists(path))
      return Attempt::Vanished;
    SetError(error, "cannot open " + path + " (missing rights, or locked by another program)");
    return Attempt::Failed;
  }
  const auto code = file.ReadAt(0, 1);
  if (!code) {
    SetError(error, "cannot read " + path);
    return Attempt::Failed;
  }
  const uint8_t pending = code->empty() ? 0 : (*code)[0];
  if (pending == kReloadLists && (record[0] == kReloadLists || record[0] == kReloadSettings)) {
    return Attempt::Written;  // the pending reload covers this one
  }
  if (pending == kReloadSettings && record[0] == kReloadSettings)
    return Attempt::Written;
  const bool replaces = pending == kReloadSettings && record[0] == kReloadLists;
  if (pending != 0 && !replaces) {
    *busyCode = pending;
    return Attempt::Busy;
  }
  if (!file.WriteAt(0, record)) {
    SetError(error, "cannot write " + path);
    return Attempt::Failed;
  }
  return StillLinked(file) ? Attempt::Written : Attempt::Vanished;
}

}  // namespace

Sleeper RealSleeper() {
  return [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
}

bool PostServiceCommand(const std::string& dataRoot, uint8_t code, std::string* error) {
  const CommandRecord record{code, 0, 0, 0, 0, 0, 0, 0};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string path = files::Resolve(dataRoot, kCommandFileName);
    if (!files::Exists(path)) {
      const Made made = CreateInPlace(path, record, error);
      if (made == Made::Created)
        return true;
      if (made == Made::Failed)
        return false;
    }
    files::LockedFile file(path, files::LockedFile::Mode::ReadWrite, false);
    if (!file.ok()) {
      if (files::Exists(path)) {
        SetError(error, "cannot open " + path + " (missing rights, or locked by another program)");
        return false;
      }
      continue;  // the service deleted it meanwhile
    }
    if (!file.WriteAt(0, record)) {
      SetError(error, "cannot write " + path);
      return false;
    }
    if (StillLinked(file))
      return true;
  }
  SetError(error, "the service command file kept vanishing; the command was not posted");
  return false;
}

bool PostKernelCommand(const std::string& groupFolder, CommandRecord record,
                       const std::string& deviceAddress, std::chrono::milliseconds timeout,
                       const Clock& clock, const Sleeper& sleeper, std::string* error) {
  const bool remote = IsRemoteCommand(record[0]);
  if (remote) {
    if (!IsDottedIPv4(deviceAddress)) {
      SetError(error, "\"" + deviceAddress + "\" is not a device address");
      return false;
    }
    StoreAddress(record, deviceAddress);
  }
  const SteadyTime start = clock.Monotonic();
  int vanished = 0;
  for (;;) {
    // The list may change while the previous command waits, so it is looked
    // at again before each write.
    if (remote) {
      if (std::string refusal = CheckRemoteTarget(groupFolder, record, deviceAddress);
          !refusal.empty()) {
        SetError(error, refusal);
        return false;
      }
    }
    const std::string path = files::Resolve(groupFolder, kCommandFileName);
    uint8_t busyCode = 0;
    switch (TryKernelCommand(path, record, &busyCode, error)) {
      case Attempt::Written:
        return true;
      case Attempt::Failed:
        return false;
      case Attempt::Vanished:
        if (++vanished >= kAttempts) {
          SetError(error, path + " kept vanishing; the command was not posted");
          return false;
        }
        continue;
      case Attempt::Busy:
        break;
    }
    const auto waited = clock.Monotonic() - start;
    if (waited >= timeout) {
      SetError(error, "the kernel has not taken the previous command (code " + CodeText(busyCode) +
                          ") of " + path + " within " + std::to_string(timeout.count()) +
                          " ms; is the kernel of this group running?");
      return false;
    }
    sleeper(kKernelPoll);
  }
}

}  // namespace korval
