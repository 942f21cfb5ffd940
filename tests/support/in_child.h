// Runs a step that may wait for ever (an open or a read of a FIFO) in a child
// process with an alarm, so that a test fails where the step would block
// instead of hanging.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace korval::testing {

struct ChildOutcome {
  bool returned = false;  // false: it still waited when the alarm ended it
  std::string answer;     // what the step gave back
  std::string errors;     // what the child wrote to stderr
};

namespace detail {
inline std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}
}  // namespace detail

// Forks; the child runs step with an alarm of seconds and hands its answer
// back through a pipe. Stderr of the child goes into a pipe of its own.
inline ChildOutcome InChild(const std::function<std::string()>& step, unsigned seconds = 5) {
  int answer[2];
  int errors[2];
  if (pipe2(answer, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0)
    return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(answer[0]);
    close(errors[0]);
    dup2(errors[1], STDERR_FILENO);
    signal(SIGPIPE, SIG_IGN);
    alarm(seconds);
    const std::string text = step();
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = write(answer[1], text.data() + done, text.size() - done);
      if (n <= 0)
        _exit(3);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(answer[1]);
  close(errors[1]);
  ChildOutcome outcome;
  if (pid < 0) {
    close(answer[0]);
    close(errors[0]);
    return outcome;
  }
  // Both pipes are read to their end before the wait: a child that fills one
  // of them is not left waiting for the reader.
  outcome.answer = detail::ReadAll(answer[0]);
  outcome.errors = detail::ReadAll(errors[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.returned = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

}  // namespace korval::testing
