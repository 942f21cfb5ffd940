// The demo as an administrator runs the suite: the service host, started as
// systemd starts it, starts the kernel of the listed group; nothing of it is
// left running when the demo ends.
#include <gtest/gtest.h>

#include "common/formats/event_journal.h"
#include "tests/support/service_namespace.h"
#include "tests/support/temp_folder.h"

namespace korval::service_testing {
namespace {

TEST(DemoWithServiceHost, TheServiceStartsTheKernelThatRecordsTheUtilityFailure) {
  if (std::string why = ServiceNamespace::Unavailable(); !why.empty())
    GTEST_SKIP() << why;
  korval::testing::TempFolder base;
  const std::string out = base / "demo";
  const std::string log = base / "demo.log";
  // In a network namespace of its own, so that no other test's simulator
  // holds the demo's loopback addresses.
  const std::string command =
      std::string("unshare --net sh -c 'ip link set lo up && exec ") + "timeout -k 10 150 bash " +
      KORVAL_SOURCE_DIR + "scripts/demo.sh --no-build --duration 40 --build-dir " +
      KORVAL_BUILD_DIR + " --out " + out + " --port 7303' >" + log + " 2>&1 </dev/null";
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
}

}  // namespace
}  // namespace korval::service_testing
