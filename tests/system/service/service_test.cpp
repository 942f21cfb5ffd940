// The real service host with real kernels from the build: kernels started
// per line of "GroupList.txt", the clean-up of command 3, the trim of
// "LastEvent.Txt" beside processes appending to it, SIGTERM, and the refusal
// to run outside systemd.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "common/platform/files.h"
#include "tests/support/temp_folder.h"
#include "tests/support/service_namespace.h"

namespace korval::service_testing {
namespace {

using korval::testing::TempFolder;

// Runs copies of the service and kernel in a folder of the test's own. Tests write "GroupList.txt"
// first, start the service, then steer it through Command and judge it by the processes and files
// it leaves.
class ServiceHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = ServiceNamespace::Unavailable(); !why.empty())
      GTEST_SKIP() << why;
    fs::create_directory(programFolder_);
    fs::create_directory(dataFolder_);
    for (const char* program : {"KORVALsvc", "KORVALcore"})
      fs::copy_file(std::string(KORVAL_BIN_DIR) + program, programFolder_ + program);
  }

  void StartService() { service_.emplace(programFolder_, dataFolder_); }
  // Looks for the copied program by its full path, so kernels of another installation or test
  // folder are not counted.
  std::vector<RunningProcess> Kernels() const { return ProcessesOf(programFolder_ + "KORVALcore"); }
  // Waits until exactly count kernels run and none is starting any more.
  std::vector<RunningProcess> WaitForKernels(size_t count, std::chrono::milliseconds timeout) {
    std::vector<RunningProcess> kernels;
    // A process caught in its exec shows no arguments yet.
    WaitFor(
        [&] {
          // Keeps the latest list outside the lambda. On a timeout that list is returned as it is,
          // so callers must check its size before they use an element.
          kernels = Kernels();
          return kernels.size() == count &&
                 std::none_of(kernels.begin(), kernels.end(),
                              [](const auto& kernel) { return kernel.arguments.empty(); });
        },
        timeout);
    return kernels;
  }
  // Hands the service a command as a record of 8 bytes: the code in the first, zeros in the rest.
  // The file is the only channel; the tests see the effect by waiting for it.
  void Command(uint8_t code) {
    std::string record(8, '\0');
    record[0] = static_cast<char>(code);
    PutBytes(dataFolder_ + "Cmdbuffer.Dat", record);
  }

  // Declared first because both paths are built from it, and destroyed last, after the service has
  // gone.
  TempFolder base_;
  std::string programFolder_ = base_ / "bin/";
  std::string dataFolder_ = base_ / "data/";
  std::optional<ServiceNamespace> service_;
};

TEST_F(ServiceHost, PreparesTheDataRootAndStartsOneKernelPerLineHalfASecondApart) {
  // Three lines, of which only the first holds a number: the empty one and "abc" must each still
  // give a kernel, with 7000 as its argument.
  PutBytes(dataFolder_ + "GroupList.txt", "7001\r\n\r\nabc\r\n");
  StartService();
  ASSERT_TRUE(WaitFor([&] { return service_->Service() != 0; }, 5s)) << "KORVALsvc did not start";
  auto kernels = WaitForKernels(3, 8s);
  ASSERT_EQ(kernels.size(), 3u);
  // The order of the process list need not be the order of starting, and the checks below go by
  // start time.
  std::sort(kernels.begin(), kernels.end(),
            [](const auto& a, const auto& b) { return a.startSeconds < b.startSeconds; });
  EXPECT_EQ(kernels[0].arguments, std::vector<std::string>{"7001"});
  EXPECT_EQ(kernels[1].arguments, std::vector<std::string>{"7000"});
  EXPECT_EQ(kernels[2].arguments, std::vector<std::string>{"7000"});
  for (int i = 1; i < 3; ++i) {
    const double gap = kernels[i].startSeconds - kernels[i - 1].startSeconds;
    // Gaps from 0.35 s to 0.65 s pass.
    EXPECT_NEAR(gap, 0.5, 0.15) << "between kernel " << i - 1 << " and " << i;
  }
  // The 20 characters of the path and the line end make 22. The path expected is the fixed one,
  // not the test's temporary data folder.
  EXPECT_EQ(GetBytes(programFolder_ + "UserPath.dat").substr(0, 22), "/var/lib/KORVALdesk/\r\n");
  EXPECT_TRUE(fs::exists(dataFolder_ + "GroupName.txt"));
  // The kernel makes it just after it starts, which a loaded machine may delay.
  EXPECT_TRUE(WaitFor([&] { return fs::is_directory(dataFolder_ + "7001"); }, 5s))
      << "the kernel made its group directory";

  // Stop as systemd does with KillMode=process: only the service ends.
  pid_t service = service_->Service();
  // The pid is read before the signal, since Service() gives 0 once the service has ended.
  ASSERT_EQ(kill(service, SIGTERM), 0);
  EXPECT_TRUE(WaitFor([&] { return service_->Service() == 0; }, 3s));
  EXPECT_EQ(Kernels().size(), 3u) << "the kernels live on";
}

TEST_F(ServiceHost, CleanUpRemovesUnlistedGroupsButNoFolderOutsideAndRestartsTheKernels) {
  PutBytes(dataFolder_ + "GroupList.txt", "7001\r\n");
  const std::string outside = base_ / "outside/";
  fs::create_directory(outside);
  PutBytes(outside + "keep.txt", "keep");
  // Four cases: 7001 is listed, 7000 is not listed but must stay, 7002 holds a link leading
  // outside, and 7050 holds a file, so its folder is not empty.
  for (const char* group : {"7000", "7001", "7002", "7050"})
    fs::create_directories(dataFolder_ + group + "/192.168.1.20");
  // A removal that followed this link would delete keep.txt, which is checked at the end.
  fs::create_directory_symlink(outside, dataFolder_ + "7002/192.168.1.20/link");
  PutBytes(dataFolder_ + "7050/192.168.1.20/KORVAL.ini", "[x]\r\n");

  StartService();
  auto before = WaitForKernels(1, 8s);
  ASSERT_EQ(before.size(), 1u);
  Command(3);
  std::vector<RunningProcess> after;
  ASSERT_TRUE(WaitFor(
      [&] {
        after = WaitForKernels(1, 0ms);
        // One kernel runs both before and after the command, so only a new pid proves the restart.
        return after.size() == 1 && after[0].pid != before[0].pid;
      },
      8s))
      << "the kernel was not ended and started again";
  EXPECT_EQ(after[0].arguments, std::vector<std::string>{"7001"});

  // symlink_status looks at the entry itself, so even a dangling link left under this name would
  // count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dataFolder_ + "7002")));
  EXPECT_FALSE(fs::exists(dataFolder_ + "7050"));
  EXPECT_TRUE(fs::is_directory(dataFolder_ + "7000"));
  EXPECT_TRUE(fs::is_directory(dataFolder_ + "7001/192.168.1.20"));
  EXPECT_EQ(GetBytes(outside + "keep.txt"), "keep") << "the link was not followed";
}

TEST_F(ServiceHost, AKilledKernelIsRestartedWithinTwoSecondsButNoneThatACommandEnded) {
  PutBytes(dataFolder_ + "GroupList.txt", "7001\r\n7002\r\n");
  StartService();
  auto before = WaitForKernels(2, 8s);
  ASSERT_EQ(before.size(), 2u);
  // Picks the kernel by its argument, as the list has no promised order.
  const auto killed = std::find_if(before.begin(), before.end(), [](const auto& kernel) {
    return kernel.arguments == std::vector<std::string>{"7001"};
  });
  ASSERT_NE(killed, before.end());
  const auto at = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(killed->pid, SIGKILL), 0);
  std::vector<RunningProcess> after;
  ASSERT_TRUE(WaitFor(
      [&] {
        after = WaitForKernels(2, 0ms);
        // The count alone would not do: just after the kill the old process may still be listed,
        // so its pid must be gone too.
        return after.size() == 2 && std::none_of(after.begin(), after.end(), [&](const auto& k) {
                 return k.pid == killed->pid;
               });
      },
      5s))
      << "the killed kernel was not started again";
  // Tighter than the 5 s wait above, so a restart after 3 s, say, is found but still fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - at, 2s);
  // Two kernels of group 7002 would also make a count of 2; this shows that 7001 itself came back.
  EXPECT_EQ(std::count_if(after.begin(), after.end(),
                          [](const auto& k) { return k.arguments[0] == "7001"; }),
            1);

  // Command 1 ends them on purpose: nothing starts them again.
  Command(1);
  EXPECT_EQ(WaitForKernels(0, 5s).size(), 0u);
  // Longer than the 2 s in which a killed kernel has to be back, so an unwanted restart would show
  // by now.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Kernels().size(), 0u) << "a kernel that command 1 ended was restarted";
  Command(2);
  EXPECT_EQ(WaitForKernels(2, 8s).size(), 2u);
}

TEST_F(ServiceHost, AKernelThatEndsAtEveryStartIsStartedMoreAndMoreSlowly) {
  // A kernel that fails at once, every time: each start leaves a line.
  const std::string starts = base_ / "starts";
  fs::remove(programFolder_ + "KORVALcore");
  // The script appends its first argument, the group, to the file and fails, so the number of
  // lines is the number of starts.
  PutBytes(programFolder_ + "KORVALcore", "#!/bin/sh\necho \"$1\" >>'" + starts + "'\nexit 1\n");
  // A file written afresh is not executable, and the service could not start it.
  fs::permissions(programFolder_ + "KORVALcore", fs::perms::owner_all);
  PutBytes(dataFolder_ + "GroupList.txt", "7001\r\n");
  StartService();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(starts); }, 8s)) << "the kernel was not started";
  // The delays add up to about 6 s, well within the 15 s, while the next start would come near 36
  // s.
  std::this_thread::sleep_for(15s);
  // At once, after 1 s and after 5 s; the next after 30 s.
  const size_t count = files::SplitLines(GetBytes(starts)).size();
  EXPECT_GE(count, 3u);
  EXPECT_LE(count, 5u) << "a storm of restarts";
}

TEST_F(ServiceHost, TrimsLastEventWhileOtherProcessesAppendAndLosesNoLine) {
  // Appenders take the lock that every kernel's event recorder takes.
  const std::string path = dataFolder_ + "LastEvent.Txt";
  PutBytes(path, "");
  StartService();
  ASSERT_TRUE(WaitFor([&] { return service_->Service() != 0; }, 5s));

  constexpr int kWriters = 3;
  std::atomic<bool> stop{false};
  // Each writer changes only its own element, and the test reads them after join, so plain
  // integers are enough; only stop is shared while the threads run.
  std::vector<int> written(kWriters, 0);
  std::vector<std::thread> writers;
  // w is captured by value because the loop changes it while the threads already run.
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      while (!stop) {
        files::AppendLine(path, "[10:00:00] UPS" + std::to_string(w) + " >>  event " +
                                    std::to_string(written[w]));
        // Raised after the append, so it is the number of lines written, and the last line carries
        // one less.
        ++written[w];
        std::this_thread::sleep_for(1ms);
      }
    });
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(6s);
  stop = true;
  for (auto& writer : writers)
    writer.join();
  // Measured after the joins, so it covers the whole time in which lines were appended.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  // Each writer's lines that are left are the end of what it wrote, without a
  // gap; the trims took at most one line a second from the top.
  const auto lines = files::ReadLines(path);
  ASSERT_TRUE(lines);
  std::map<int, std::vector<int>> left;
  for (const auto& line : *lines) {
    // In "[10:00:00] UPS0" the digit stands at index 14, which holds for writers 0 to 9. The
    // line's number follows its last space.
    int writer = line[14] - '0';
    left[writer].push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
  }
  int removed = 0;
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE("writer " + std::to_string(w));
    const auto& numbers = left[w];
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), written[w] - 1) << "the last line is there";
    // Trimming from the top leaves consecutive numbers, so a jump such as 41 to 43 means an append
    // was overwritten.
    for (size_t i = 1; i < numbers.size(); ++i)
      ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "a line was lost";
    // Numbers start at 0, so the first one left is the count of this writer's lines removed: a
    // front of 4 means 0 to 3 are gone.
    removed += numbers.front();
  }
  EXPECT_GE(removed, 3) << "the service trimmed";
  // One trim a second, with one more for the part of a second: 6.2 s allows 7 lines.
  EXPECT_LE(removed, static_cast<int>(seconds) + 1);
}

// Output and exit status of a command line run by the shell (test input only).
std::pair<int, std::string> RunShell(const std::string& command) {
  // popen passes on standard output only, so errors are joined to it in the shell.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr)
    return {-1, ""};
  char buffer[512];
  std::string output;
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
    output.append(buffer, n);
  // pclose waits for the command and gives its wait status. Reading to the end first keeps the
  // command from blocking on a full pipe.
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(ServiceOutsideSystemd, RefusesToRunWithoutInvocationId) {
  auto [status, output] =
      RunShell("env -u INVOCATION_ID " + std::string(KORVAL_BIN_DIR) + "KORVALsvc");
  EXPECT_NE(status, 0);
  EXPECT_NE(output.find("not started by systemd"), std::string::npos) << output;
}

TEST(ServiceOutsideSystemd, InstallWithoutSystemdFailsBeforeWritingAnything) {
  TempFolder folder;
  // UserPath.dat is written beside the program, so a copy in an empty folder shows whether the
  // install wrote it.
  fs::copy_file(std::string(KORVAL_BIN_DIR) + "KORVALsvc", folder / "KORVALsvc");
  // The bus address names a socket that does not exist, so the result is the same on a machine
  // where systemd runs. The / binds tighter than +, so each path is joined before the text around
  // it.
  auto [status, output] = RunShell("env DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + folder / "no-bus" +
                                   " " + folder / "KORVALsvc" + " /SILENT /INSTALL");
  EXPECT_NE(status, 0);
  EXPECT_NE(output.find("KORVALdeskService: cannot install: systemd does not answer"),
            std::string::npos)
      << output;
  EXPECT_FALSE(fs::exists(folder / "UserPath.dat"));
}

}  // namespace
}  // namespace korval::service_testing
