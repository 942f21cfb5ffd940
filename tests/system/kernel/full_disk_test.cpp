// A real kernel whose data root is a 1 MiB tmpfs (in a mount namespace of
// this test process alone) that fills while it records events from the UPS
// simulator: no glued or half line in "LastEvent.Txt", the monthly log, the
// journal or a day file; the events of the full time written, with their own
// times, once there is room again; the trouble and its end in the kernel's
// report.
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/formats/event_journal.h"
#include "common/platform/files.h"
#include "tests/system/kernel/system_harness.h"

namespace korval::kernel::system_testing {
namespace {

constexpr size_t kPage = 4096;

std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(GetBytes(path));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Appends whole lines (under the suite's lock, as the kernel writes beside
// it) until the file's last page has less room than one more line: on a full
// disk the kernel's next append there needs a page it cannot have, and falls
// short.
void FillLastPage(const fs::path& path, const std::string& line) {
  files::LockedFile file(path.string(), files::LockedFile::Mode::Append, false);
  ASSERT_TRUE(file.ok()) << path;
  const uint64_t size = file.Size().value_or(0);
  const uint64_t pageEnd = (size + kPage - 1) / kPage * kPage;
  std::string text;
  while (size + text.size() + line.size() <= pageEnd)
    text += line;
  ASSERT_TRUE(file.Append(text)) << path;
}

class KernelOnAFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(KORVAL_UPSSIM).empty())
      GTEST_SKIP() << "the UPS simulator is not built";
    if (!Privileged())
      GTEST_SKIP() << "needs root for a mount namespace and a tmpfs";
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "cannot make a mount namespace here: " << std::strerror(errno);
    data_ = temp_ / "data";
    fs::create_directories(data_);
    ASSERT_EQ(mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0)
        << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_)
      umount2(data_.c_str(), MNT_DETACH);
  }

  // Takes every free block of the tmpfs.
  void FillTheDisk() {
    const fs::path filler = data_ / "filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(kPage, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "f", 1) > 0) {
    }
    close(fd);
  }

  TempFolder temp_;
  fs::path data_;
  bool mounted_ = false;
};

TEST_F(KernelOnAFullDisk, EventsStayWholeWaitAndFollowWhenThereIsRoomAgain) {
  fs::path simFolder = temp_ / "sim";
  fs::create_directories(simFolder);
  PutBytes(simFolder / "lab.scn", "device ups1 agent 127.0.1.131\n");
  const std::string socket = (simFolder / "ctl.sock").string();
  Process sim({KORVAL_UPSSIM, "run", "--scenario", (simFolder / "lab.scn").string(), "--log",
               (simFolder / "requests.log").string(), "--control", socket, "--work",
               (simFolder / "work").string()},
              simFolder / "upssim.out");
  ASSERT_TRUE(WaitFor(
      [&] { return GetBytes(simFolder / "upssim.out").find("upssim: ready") != std::string::npos; },
      30s));
  const auto control = [&](const std::string& change) {
    Process ctl({KORVAL_UPSSIM, "ctl", "--control", socket, "ups1", change}, simFolder / "ctl.log");
    for (int i = 0; i < 100 && ctl.Running(); ++i)
      std::this_thread::sleep_for(50ms);
    return ctl.Stop().value_or(-1);
  };

  KernelProcess kernel(temp_.path(), 7131, {"127.0.1.131"}, {"agent-ups"});
  PutBytes(kernel.Group() / "127.0.1.131" / "KORVAL.ini", "[Record]\r\nEnable=1\r\n");
  const DateTime now = SystemClock().Now();
  const fs::path monthly = kernel.Group() / (FormatYyyyMm(now) + ".CSV");
  const fs::path journalFile = data_ / "Journal" / JournalFileName(FormatYyyyMm(now), 1);
  const fs::path dayFile = kernel.Group() / "127.0.1.131" / std::to_string(ToLocalTime(now).month) /
                           (FormatYyyyMmDd(now) + ".CSV");
  const std::string oldLastEvent = "[00:00:00]  old >>  before\r\n";
  const std::string oldMonthly = "old,01/01/26,before\r\n";
  const std::string oldRecord =
      JournalLine(MakeJournalRecord(now, 7131, 1, "127.0.1.131", "old", 3, "x"));
  const std::string oldSample = "00:00:00,0,0,0,0,0,0\r\n";
  PutBytes(dayFile, oldSample);
  kernel.Start();

  const std::string onBattery = kernel.Text("Sta3");
  const std::string back = kernel.Text("Sta4");
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto r = kernel.Record(0);
        return r && r->DeviceKind == kKindAgent && r->LinkLost == 0;
      },
      30s))
      << kernel.Log();
  std::this_thread::sleep_for(7s);  // past the settling visits, after which events count
  // The kernel sees each change and evaluates it within a few ticks.
  const auto change = [&](bool fail) {
    ASSERT_EQ(control(fail ? "utility=fail" : "utility=ok"), 0);
    ASSERT_TRUE(WaitFor([&] { return kernel.Record(0)->OnBattery == (fail ? 1 : 0); }, 20s));
    std::this_thread::sleep_for(3s);
  };
  change(true);
  ASSERT_EQ(kernel.EventLines("agent-ups", onBattery), 1u) << kernel.Events();

  // Full, and each file of an event a few bytes short of its page's end.
  FillTheDisk();
  FillLastPage(data_ / "LastEvent.Txt", oldLastEvent);
  FillLastPage(monthly, oldMonthly);
  FillLastPage(journalFile, oldRecord);
  FillLastPage(dayFile, oldSample);
  const size_t oldDayLines = Lines(dayFile).size();
  for (bool fail : {false, true, false, true})
    change(fail);
  EXPECT_TRUE(WaitFor(
      [&] { return kernel.Log().find("events are kept in memory") != std::string::npos; }, 10s))
      << kernel.Log();
  EXPECT_NE(kernel.Log().find("cannot write the data log"), std::string::npos) << kernel.Log();
  const size_t journalBefore = ReadJournal(data_.string() + "/", {}, 10000).records.size();

  const int64_t roomAgain = static_cast<int64_t>(time(nullptr));
  fs::remove(data_ / "filler");
  ASSERT_TRUE(WaitFor(
      [&] { return kernel.Log().find("events are written again") != std::string::npos; }, 10s))
      << kernel.Log();
  change(false);
  kernel.process().Stop();

  // Every line whole: the old ones, then one line per event in all three files.
  const std::string lastEventName = "]  agent-ups >>  ";
  std::vector<std::string> lastEventTexts;
  for (const std::string& line : Lines(data_ / "LastEvent.Txt")) {
    if (line + "\n" == oldLastEvent)
      continue;
    // "[hh:nn:ss]  agent-ups >>  text" CR: the text is checked below.
    const bool whole = line.size() > 9 + lastEventName.size() && line[0] == '[' &&
                       line.compare(9, lastEventName.size(), lastEventName) == 0 &&
                       line.back() == '\r';
    EXPECT_TRUE(whole) << line;
    lastEventTexts.push_back(
        whole ? line.substr(9 + lastEventName.size(), line.size() - 10 - lastEventName.size())
              : line);
  }
  const std::vector<std::string> expected = {onBattery, back, onBattery, back, onBattery, back};
  EXPECT_EQ(lastEventTexts, expected);

  std::vector<std::string> monthlyTexts;
  for (const std::string& line : Lines(monthly)) {
    if (line + "\n" == oldMonthly)
      continue;
    // "agent-ups,date time,text" CR: three fields.
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');)
      fields.push_back(field);
    const bool whole = fields.size() == 3 && fields[0] == "agent-ups" && line.back() == '\r';
    EXPECT_TRUE(whole) << line;
    monthlyTexts.push_back(whole ? fields[2].substr(0, fields[2].size() - 1) : line);
  }
  EXPECT_EQ(monthlyTexts, expected);

  const JournalRead journal = ReadJournal(data_.string() + "/", {}, 10000);
  EXPECT_EQ(journal.damaged, 0u);
  std::vector<std::string> journalTexts;
  bool writtenLate = false;
  for (size_t i = 0; i < journal.records.size(); ++i) {
    const JournalRecord& record = journal.records[i];
    if (record.name == "old")
      continue;
    journalTexts.push_back(record.text);
    EXPECT_EQ(record.group, 7131);
    EXPECT_EQ(record.device, 1);
    EXPECT_EQ(record.address, "127.0.1.131");
    // Recorded while the disk was full, written after: its own time.
    writtenLate |= i >= journalBefore && record.epochSeconds < roomAgain;
  }
  EXPECT_EQ(journalTexts, expected);
  EXPECT_TRUE(writtenLate);

  // The day file: all lines of the same number of fields, samples after the
  // full time among them.
  const std::vector<std::string> day = Lines(dayFile);
  ASSERT_GT(day.size(), oldDayLines) << dayFile;
  const auto fields = [](const std::string& line) { return std::count(line.begin(), line.end(), ','); };
  for (const std::string& line : day) {
    EXPECT_EQ(fields(line), fields(day[0])) << line;
    EXPECT_EQ(line.back(), '\r') << line;
  }
  const std::string log = kernel.Log();
  EXPECT_EQ(log.find("events are kept in memory"), log.rfind("events are kept in memory")) << log;
}

}  // namespace
}  // namespace korval::kernel::system_testing
