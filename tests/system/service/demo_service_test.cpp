// The demo as an administrator runs the suite: the service host, started as
// systemd starts it, starts the kernel of the listed group; nothing of it is
// left running when the demo ends, and its data root passes korvalctl doctor.
// One demo runs at a time, and a demo that misses a program says which.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/formats/event_journal.h"
#include "tests/support/service_namespace.h"
#include "tests/support/temp_folder.h"

namespace korval::service_testing {
namespace {

// The demo in a network namespace of its own, so that no other test's
// simulator holds the demo's loopback addresses, with a lock file of the
// test's own, so that the demos of other tests running at the same time do
// not count as "another demo". Returns the command line.
std::string DemoCommand(const korval::testing::TempFolder& base, const std::string& buildDir,
                        const std::string& out, const std::string& log, int seconds,
                        const std::string& more = "") {
  return "KORVAL_DEMO_LOCK=" + (base / "demo.lock") +
         " unshare --net sh -c 'ip link set lo up && exec timeout -k 10 150 bash " +
         KORVAL_SOURCE_DIR + "scripts/demo.sh --no-build --duration " + std::to_string(seconds) +
         " --build-dir " + buildDir + " --out " + out + more + "' >" + log + " 2>&1 </dev/null";
}

int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128; }

TEST(DemoWithServiceHost, TheServiceStartsTheKernelThatRecordsTheUtilityFailure) {
  if (std::string why = ServiceNamespace::Unavailable(); !why.empty())
    GTEST_SKIP() << why;
  korval::testing::TempFolder base;
  const std::string out = base / "demo";
  const std::string log = base / "demo.log";
  const std::string command = DemoCommand(base, KORVAL_BUILD_DIR, out, log, 40, " --port 7303");
  const int status = std::system(command.c_str());
  const std::string output = GetBytes(log);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("starting the service host KORVALsvc"), std::string::npos) << output;

  EXPECT_EQ(GetBytes(out + "/bin/UserPath.dat"), "/var/lib/KORVALdesk/\r\n,")
      << "written by the service";
  std::string monthly;
  ASSERT_TRUE(fs::is_directory(out + "/data/7303")) << output;
  for (const auto& entry : fs::directory_iterator(out + "/data/7303"))
    if (entry.path().extension() == ".CSV")
      monthly += GetBytes(entry.path());
  for (const char* device : {"Server room UPS", "Server room card"})
    EXPECT_NE(monthly.find(device), std::string::npos) << device << " recorded no event\n"
                                                       << output;
  // Every event of the story reached a mail, the two that went on battery a
  // second apart included.
  const JournalRead journal = ReadJournal(out + "/data/", JournalPosition{}, 1000);
  std::string mails;
  if (fs::is_directory(out + "/mail"))
    for (const auto& entry : fs::directory_iterator(out + "/mail"))
      if (entry.path().extension() == ".body")
        mails += GetBytes(entry.path());
  size_t onBattery = 0;
  for (const JournalRecord& record : journal.records) {
    onBattery += record.code == 3;
    EXPECT_NE(mails.find(record.name), std::string::npos) << record.name << " in no mail";
    EXPECT_NE(mails.find(record.text), std::string::npos) << record.text << " in no mail";
  }
  EXPECT_EQ(onBattery, 2u) << output;
  EXPECT_TRUE(ProcessesOf(out + "/bin/KORVALcore").empty());
  EXPECT_TRUE(ProcessesOf(out + "/bin/KORVALsvc").empty());

  // The data root it made is as the package makes one.
  const std::string doctor = out + "/bin/korvalctl --root " + out + "/data/ doctor >" +
                             (base / "doctor.txt") + " 2>&1";
  EXPECT_EQ(ExitStatus(std::system(doctor.c_str())), 0) << GetBytes(base / "doctor.txt");
}

TEST(DemoWithServiceHost, ASecondDemoRefusesAtOnceWhileTheFirstFinishes) {
  if (std::string why = ServiceNamespace::Unavailable(); !why.empty())
    GTEST_SKIP() << why;
  korval::testing::TempFolder base;
  const std::string first = DemoCommand(base, KORVAL_BUILD_DIR, base / "first", base / "first.log", 35);
  std::thread running([&] { EXPECT_EQ(ExitStatus(std::system(first.c_str())), 0) << GetBytes(base / "first.log"); });
  // The first holds the lock once it has made its folder.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (GetBytes(base / "first.log").find("making a fresh demo folder") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const auto started = std::chrono::steady_clock::now();
  const std::string second = DemoCommand(base, KORVAL_BUILD_DIR, base / "second", base / "second.log", 15);
  const int status = std::system(second.c_str());
  const auto took = std::chrono::steady_clock::now() - started;
  running.join();
  const std::string output = GetBytes(base / "second.log");
  EXPECT_EQ(ExitStatus(status), 1) << output;
  EXPECT_NE(output.find("another demo (PID "), std::string::npos) << output;
  EXPECT_LT(took, std::chrono::seconds(10)) << "it refuses before it sets anything up";
  EXPECT_FALSE(fs::exists(base / "second")) << output;
  EXPECT_NE(GetBytes(base / "first.log").find("event mail received"), std::string::npos)
      << GetBytes(base / "first.log");
}

// A build without one of the programs the demo runs: the demo names it and
// ends, instead of running without it.
TEST(DemoWithServiceHost, AMissingProgramEndsTheDemoWithItsName) {
  if (std::string why = ServiceNamespace::Unavailable(); !why.empty())
    GTEST_SKIP() << why;
  for (const std::string missing : {"KORVALsvc", "Herald", "KORVALbridge"}) {
    SCOPED_TRACE(missing);
    korval::testing::TempFolder base;
    const std::string build = base / "build";
    fs::create_directories(build + "/bin");
    for (const auto& entry : fs::directory_iterator(std::string(KORVAL_BUILD_DIR) + "bin"))
      if (entry.path().filename() != missing)
        fs::create_symlink(entry.path(), build + "/bin/" + entry.path().filename().string());
    const int status = std::system(DemoCommand(base, build, base / "demo", base / "demo.log", 10).c_str());
    const std::string output = GetBytes(base / "demo.log");
    EXPECT_EQ(ExitStatus(status), 1) << output;
    EXPECT_NE(output.find("bin/" + missing + " is missing"), std::string::npos) << output;
    EXPECT_EQ(output.find("starting"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace korval::service_testing
