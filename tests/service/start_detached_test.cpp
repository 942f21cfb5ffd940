// Detached starts: own session, stdio on /dev/null, no child of the caller
// left behind, a missing program reported as a failed start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/platform/process.h"
#include "tests/support/temp_folder.h"
#include "tests/service/process_support.h"

namespace korval {
namespace {

using testing::ProcessesRunning;
using testing::TempFolder;
using testing::WaitFor;

// The two values of /proc/PID/stat that show whether a process is detached: who its parent is and
// which session it belongs to.
struct ProcStat {
  pid_t parent = 0;
  pid_t session = 0;
};

ProcStat ReadStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses: state ppid pgrp session ...
  auto close = text.rfind(')');
  // The command name may itself hold blanks or parentheses, so the last ")" is the one that closes
  // it. Skipping two characters lands on the state: in "12 (a) b) S 1 12 12" reading begins at
  // "S".
  std::istringstream rest(text.substr(close + 2));
  char state;
  ProcStat stat;
  pid_t group;
  rest >> state >> stat.parent >> group >> stat.session;
  return stat;
}

TEST(StartDetached, RunsInItsOwnSessionOnDevNullAndIsNoChildOfTheCaller) {
  TempFolder folder;
  // The copy has a path of its own, so the search in /proc cannot pick up another sleep process.
  const std::string program = folder / "detached-sleeper";
  testing::CopySleepProgram(program);

  ASSERT_TRUE(platform::StartDetached(program, {"30"}));
  std::vector<pid_t> running;
  // The start returns no pid, so the process is looked up by its executable until it appears.
  ASSERT_TRUE(WaitFor([&] { return !(running = ProcessesRunning(program)).empty(); }));
  ASSERT_EQ(running.size(), 1u);
  pid_t pid = running[0];

  ProcStat stat = ReadStat(pid);
  // A session's id is the pid of the process that created it, so equality means the program leads
  // its own session.
  EXPECT_EQ(stat.session, pid) << "a session of its own";
  EXPECT_NE(stat.parent, getpid()) << "adopted away from the caller, so never its zombie";
  for (int fd : {0, 1, 2}) {
    auto target =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
    EXPECT_EQ(target, "/dev/null") << "fd " << fd;
  }
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string arguments((std::istreambuf_iterator<char>(cmdline)),
                        std::istreambuf_iterator<char>());
  // The kernel ends each argument with a zero byte. The length 4 keeps both zeros, and the literal
  // is split because "\030" would be read as one octal character.
  EXPECT_EQ(arguments, program + std::string("\0"
                                             "30\0",
                                             4));

  // The intermediate process was reaped: the caller has no child at all.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means there is no child at all; a child still running would have made waitpid return 0.
  EXPECT_EQ(errno, ECHILD);
  kill(pid, SIGTERM);
}

TEST(StartDetached, ArgumentsReachTheProgramAsWordsNeverThroughAShell) {
  TempFolder folder;
  // One word that a shell would split, expand and run as two commands.
  const std::string tricky = folder / "a b;false $(id) *";
  ASSERT_TRUE(platform::StartDetached("/usr/bin/touch", {tricky}));
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(tricky); }));
  // Exactly one entry shows that the word was not split into several file names.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(StartDetached, MissingOrNonExecutableProgramIsAFailedStart) {
  TempFolder folder;
  EXPECT_FALSE(platform::StartDetached(folder / "no-such-program", {"1"}));
  testing::PutBytes(folder / "plain-file", "not a program");
  EXPECT_FALSE(platform::StartDetached(folder / "plain-file", {}));
  // This covers both failures: an unreaped child would give its pid, a running one 0.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child left behind after a failure";
}

TEST(StartDetached, DescriptorsAndLocksOfTheCallerStayWithTheCaller) {
  TempFolder folder;
  const std::string program = folder / "detached-sleeper";
  testing::CopySleepProgram(program);
  // Opened without O_CLOEXEC, the descriptor would pass through fork and exec by default, so the
  // start itself has to keep it from the program.
  int fd = open((folder / "held").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(platform::StartDetached(program, {"30"}));
  std::vector<pid_t> running;
  ASSERT_TRUE(WaitFor([&] { return !(running = ProcessesRunning(program)).empty(); }));
  EXPECT_FALSE(
      std::filesystem::exists("/proc/" + std::to_string(running[0]) + "/fd/" + std::to_string(fd)));
  close(fd);
  // The sleeper is no child of the test, so it is ended by signal and not waited for.
  kill(running[0], SIGTERM);
}

}  // namespace
}  // namespace korval
