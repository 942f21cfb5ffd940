/*
 * Starts a child with optional input, polls for its end and signals it. The input is written in
 * full to a memory file before the spawn, so the caller feeds no pipe afterwards. The pid from the
 * start is what the other two calls take.
 */
#include "common/platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/process.h"

namespace korval::platform {
namespace {

// A memory file holding input, positioned at its start; -1 on failure.
int InputFile(const std::string& input) {
  const int fd = memfd_create("korval-input", MFD_CLOEXEC);
  if (fd < 0)
    return -1;
  size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = write(fd, input.data() + written, input.size() - written);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    written += static_cast<size_t>(n);
  }
  // Writing left the offset at the end, where a reader would find no bytes.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

pid_t StartChild(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string* input) {
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into words, so they are taken only once it is complete; growing it later
  // could move the strings.
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  const int inputFd = input ? InputFile(*input) : -1;
  if (input && inputFd < 0)
    return -1;
  // Output to /dev/null, in a session of its own.
  pid_t pid = -1;
  const int error = SpawnClean(program, argv.data(), inputFd, true, true, &pid);
  if (inputFd >= 0)
    close(inputFd);
  return error == 0 ? pid : -1;
}

std::optional<ChildExit> ReapChild(pid_t pid) {
  // waitpid reads 0 or a negative pid as a group or any child, and could reap another one.
  if (pid <= 0)
    return ChildExit{};
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == 0)
    return std::nullopt;
  ChildExit exit;
  if (done < 0)
    exit.known = false;  // not ours (any more): nothing to wait for
  else if (WIFSIGNALED(status))
    exit.signal = WTERMSIG(status);
  else if (WIFEXITED(status))
    exit.exitStatus = WEXITSTATUS(status);
  return exit;
}

void EndChild(pid_t pid, bool hard) {
  // kill would likewise signal whole groups for such a pid, and -1 is what a failed start returns.
  if (pid > 0)
    kill(pid, hard ? SIGKILL : SIGTERM);
}

}  // namespace korval::platform
