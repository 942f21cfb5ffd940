// The service tick against real files in a temporary data root; the process
// starts, ends and waits are recorded on a manual clock instead of happening.
#include "service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/base/clock.h"
#include "common/formats/mail_handover.h"
#include "tests/service/recording_system.h"
#include "tests/support/in_child.h"
#include "tests/support/temp_folder.h"

namespace korval::service {
namespace {

using testing::GetBytes;
using testing::PutBytes;
using testing::TempFolder;

// Drives the service one tick at a time over files in a temporary folder and checks what it leaves
// on disk, which programs it starts or ends, and what it says. Commands and lists go in as files,
// Timer1Timer acts on them, and the results come back through system_, reports_ (errors) and
// trace_ (information). Tick numbers matter: the first tick prepares the data root and the third
// starts the kernels, so most tests call Prepare, write their files and then run two more ticks.
// Time moves when the service waits or a test calls Second.
class ServiceTick : public ::testing::Test {
 protected:
  // The two folder strings end in a slash because the tests append file names to them directly.
  // Both callbacks store into members of the fixture, so a test can count and read messages after
  // any tick.
  ServiceTick()
      : programFolder_(base_ / "bin/"),
        dataRoot_(base_ / "KORVALdesk/"),
        service_(system_, {programFolder_, dataRoot_, ';', base_ / "KORVALdesk.conf", {}},
                 [this](std::string_view message) { reports_.emplace_back(message); },
                 system_.clock, [this](std::string_view line) { trace_.emplace_back(line); }) {
    // The program folder is made here but the data root is not: creating that one is the work of
    // the first tick.
    std::filesystem::create_directory(programFolder_);
  }

  // Ticks run back to back without moving the clock; anything that depends on time passing needs
  // Second instead.
  void Ticks(int count) {
    for (int i = 0; i < count; ++i)
      service_.Timer1Timer();
  }
  // Runs the first tick so that the data root exists.
  void Prepare() {
    // This uses up tick 1, so a following Ticks(2) ends with the third tick, the one that starts
    // the kernels.
    Ticks(1);
    // A failed ASSERT leaves this helper, not the test that called it; the test then goes on with
    // an unprepared service.
    ASSERT_TRUE(service_.Prepared());
  }
  void Command(std::string bytes) { PutBytes(dataRoot_ + "Cmdbuffer.Dat", bytes); }
  void MailOn() { PutBytes(dataRoot_ + "KORVALManager.ini", "[Email]\r\nEnable=1\r\n"); }
  std::string Kernel() const { return programFolder_ + "KORVALcore"; }
  // A second passes: each running kernel rewrites its display file, as a
  // kernel does every tick, and the service ticks.
  void Second() {
    // The clock moves before the tick, so the tick already sees the full second as passed.
    system_.clock.Advance(std::chrono::seconds(1));
    for (const RecordedProcess& p : system_.running) {
      // Entries with pid 0 were put in the list by a test and are no children of the service;
      // without a first argument there is no group folder to write to.
      if (p.pid == 0 || p.arguments.empty())
        continue;
      std::filesystem::create_directories(dataRoot_ + p.arguments[0]);
      // The counter makes each write differ from the one before, across all groups and seconds.
      PutBytes(dataRoot_ + p.arguments[0] + "/DisData.Dat", std::to_string(++rewrites_));
    }
    // The tick comes after the loop because it may start or end processes, which changes the list
    // being walked.
    Ticks(1);
  }

  // The order of these members counts: the paths are built from base_, and service_ comes after
  // the system, clock and message lists it uses, so it is built after them and destroyed before
  // them.
  TempFolder base_;
  std::string programFolder_;
  std::string dataRoot_;
  RecordingSystem system_;
  std::vector<std::string> reports_;
  std::vector<std::string> trace_;  // the mail's trace
  TKORVALdeskService service_;
  int rewrites_ = 0;
};

TEST_F(ServiceTick, FreshMachineIsPreparedOnTheFirstTickAndStartsNoKernelOnTheThird) {
  service_.Timer1Timer();
  EXPECT_EQ(service_.TickCount(), 1);
  EXPECT_TRUE(std::filesystem::is_directory(dataRoot_));
  // 02770 is full access for owner and group plus the set-group-ID bit, by which files made in the
  // folder take over its group. The mask keeps that bit in the comparison.
  EXPECT_EQ(std::filesystem::status(dataRoot_).permissions(),
            std::filesystem::perms(02770) & std::filesystem::perms::mask);
  EXPECT_EQ(GetBytes(dataRoot_ + "GroupList.txt"), "");
  EXPECT_EQ(GetBytes(dataRoot_ + "GroupName.txt"), "");
  // The empty contents above do not by themselves show that a file is there, so existence is
  // checked too.
  EXPECT_TRUE(std::filesystem::exists(dataRoot_ + "GroupList.txt"));
  EXPECT_TRUE(std::filesystem::exists(dataRoot_ + "GroupName.txt"));
  // The record is the data root, a line end and then the separator from the settings, here ';'.
  EXPECT_EQ(GetBytes(programFolder_ + "UserPath.dat"), dataRoot_ + "\r\n;");
  struct stat st {};
  ASSERT_EQ(stat((programFolder_ + "UserPath.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // These are ticks 2 and 3: the third would start kernels, but the new group list is empty.
  Ticks(2);
  EXPECT_TRUE(system_.started.empty());
  EXPECT_EQ(service_.MailSwitch(), 0);
  EXPECT_TRUE(reports_.empty()) << reports_.front();
}

TEST_F(ServiceTick, ExistingFilesAreNeverRewrittenAndTheirSpellingIsKept) {
  std::filesystem::create_directory(dataRoot_);
  // Both names differ from the service's own spelling in case alone. On a case-sensitive file
  // system a second file would appear beside them if the service looked for its exact spelling,
  // which the two exists checks below would catch.
  PutBytes(programFolder_ + "userpath.DAT", "/elsewhere/\r\n,");
  PutBytes(dataRoot_ + "grouplist.TXT", "7005\r\n");
  Ticks(3);
  EXPECT_EQ(GetBytes(programFolder_ + "userpath.DAT"), "/elsewhere/\r\n,");
  EXPECT_FALSE(std::filesystem::exists(programFolder_ + "UserPath.dat"));
  EXPECT_FALSE(std::filesystem::exists(dataRoot_ + "GroupList.txt"));
  EXPECT_EQ(system_.StartedArguments("KORVALcore"), std::vector<std::string>{"7005"})
      << "the service's own data root, never the one in an existing UserPath.dat";
}

TEST_F(ServiceTick, DataRootThatCannotBeCreatedFailsTheTickAndIsReportedOnce) {
  // A second service on the same recorder, with a data root whose parent folders do not exist, so
  // a plain one-level create fails.
  TKORVALdeskService service(system_, {programFolder_, base_ / "no/such/KORVALdesk/", ','},
                             [this](std::string_view message) { reports_.emplace_back(message); });
  // Five ticks go past the third, so both the single report and the absence of kernel starts are
  // tested beyond the usual start tick.
  for (int i = 0; i < 5; ++i)
    service.Timer1Timer();
  EXPECT_FALSE(service.Prepared());
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("no/such/KORVALdesk"), std::string::npos);
  EXPECT_TRUE(system_.started.empty()) << "a failed third tick starts no kernel";
}

TEST_F(ServiceTick, UserPathThatCannotBeWrittenIsReportedOnceAndTheKernelsStillStart) {
  // Under systemd the program folder belongs to root and the service runs as korval.
  TKORVALdeskService service(system_, {base_ / "no-such-bin/", dataRoot_, ','},
                             [this](std::string_view message) { reports_.emplace_back(message); });
  // The data root is made beforehand so that the list can be in place before the first tick.
  std::filesystem::create_directory(dataRoot_);
  PutBytes(dataRoot_ + "GroupList.txt", "7001\r\n");
  for (int i = 0; i < 5; ++i)
    service.Timer1Timer();
  EXPECT_TRUE(service.Prepared());
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("UserPath.dat"), std::string::npos);
  EXPECT_EQ(system_.StartedArguments("KORVALcore"), std::vector<std::string>{"7001"});
}

TEST_F(ServiceTick, KernelsStartOnTheThirdTickOnePerLineHalfASecondApartRefusedLinesToo) {
  Prepare();
  // Nine lines with mixed ends: CR LF, a lone LF after 7002 and a lone CR after +7003. The empty
  // line, "abc" and "7004 " with its trailing space all start kernel 7000, while a leading space
  // or plus sign is accepted.
  PutBytes(dataRoot_ + "GroupList.txt",
           "7001\r\n\r\nabc\r\n0\r\n-5\r\n 7002\n99999\r\n+7003\r7004 \r\n");
  // The name has an extra letter in front because processes are matched by the end of their name.
  // Its pid is 0, so ending it leaves no exit status to reap.
  system_.running.push_back({"xKORVALcore", {"7999"}});  // a leftover kernel is ended first
  Ticks(1);
  EXPECT_TRUE(system_.started.empty());
  const auto tick3 = system_.Elapsed();
  Ticks(1);
  EXPECT_EQ(system_.ended, std::vector<std::string>{"xKORVALcore"});
  EXPECT_EQ(system_.StartedArguments("KORVALcore"),
            (std::vector<std::string>{"7001", "7000", "7000", "7002", "7003", "7000"}));
  for (const auto& start : system_.started)
    EXPECT_EQ(start.program, Kernel());
  // Lines 0, -5 and 99999 name no port: each is reported and starts nothing,
  // but costs its half second like any other line.
  ASSERT_EQ(reports_.size(), 3u);
  for (const char* refused : {"\"0\"", "\"-5\"", "\"99999\""})
    EXPECT_TRUE(std::any_of(reports_.begin(), reports_.end(), [&](const std::string& report) {
      return report.find(refused) != std::string::npos;
    })) << refused;
  std::vector<std::chrono::milliseconds> at;
  for (const auto& start : system_.started)
    at.push_back(start.at - system_.started[0].at);
  using std::chrono::milliseconds;
  EXPECT_EQ(
      at, (std::vector<milliseconds>{milliseconds(0), milliseconds(500), milliseconds(1000),
                                     milliseconds(2500), milliseconds(3500), milliseconds(4000)}));
  EXPECT_EQ(system_.Elapsed() - system_.started.back().at, milliseconds(500))
      << "the wait follows the last line too";
  EXPECT_EQ(system_.Elapsed() - system_.started[0].at, milliseconds(9 * 500))
      << "nine lines, nine pauses";
  EXPECT_GE(system_.started[0].at, tick3);
  Ticks(3);
  EXPECT_EQ(system_.started.size(), 6u) << "only the third tick starts kernels";
  EXPECT_EQ(reports_.size(), 3u);
}

TEST_F(ServiceTick, AMissingKernelIsToldOnceAndTriedAgainSlowlyAndAnUnreadableListOnce) {
  using namespace std::chrono_literals;
  Prepare();
  PutBytes(dataRoot_ + "GroupList.txt", "7001\r\n");
  // A program in this set makes StartChild return -1 and count a failed start; nothing is added to
  // started, so that list holds successes alone.
  system_.missing.insert(Kernel());
  Ticks(2);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], "Monitoring of group 7001 stopped (cannot start \"" + Kernel() +
                             "\"); its kernel is started again at once");
  // An hour of ticks: the tries slow down to every 5 min, and the group is
  // told once more at most.
  for (int second = 0; second < 3700; ++second)
    Second();
  // At a steady five minutes, 3700 s would hold about 12 tries. The lower bound shows that the
  // early ones come closer together, the upper one that they do slow down.
  EXPECT_GE(system_.failedStarts, 15u);
  EXPECT_LE(system_.failedStarts, 19u);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_NE(reports_[1].find("group 7001 is failing again"), std::string::npos) << reports_[1];

  system_.missing.clear();
  // 310 s is longer than the longest pause between tries, so at least one try falls after the
  // program is back.
  for (int second = 0; second < 300 + 10; ++second)
    Second();
  EXPECT_EQ(system_.StartedArguments("KORVALcore"), std::vector<std::string>{"7001"});
  // Good news goes to the information log, not to the errors.
  EXPECT_EQ(reports_.size(), 2u);
  EXPECT_THAT(trace_, ::testing::Contains("Monitoring of group 7001 runs again (last status: "
                                          "cannot start \"" + Kernel() + "\")"));

  std::filesystem::remove(dataRoot_ + "GroupList.txt");
  std::filesystem::create_directory(dataRoot_ + "GroupList.txt");  // exists, cannot be read
  // Each round posts command 2 again and meets the same unreadable list; three failures must add
  // one report, the third in all.
  for (int i = 0; i < 3; ++i) {
    Command(std::string(1, '\2'));
    Ticks(1);
  }
  ASSERT_EQ(reports_.size(), 3u);
  EXPECT_NE(reports_[2].find("GroupList.txt"), std::string::npos);
  EXPECT_TRUE(system_.running.empty()) << "the kernels were ended before the list was read";
}

TEST_F(ServiceTick, AKernelThatEndsByItselfIsRestartedAtOnceButNoneThatACommandEnded) {
  using namespace std::chrono_literals;
  Prepare();
  PutBytes(dataRoot_ + "GroupList.txt", "7001\r\n7002\r\n");
  Ticks(2);
  ASSERT_EQ(system_.running.size(), 2u);
  // The recorder drops the process from its running list and keeps the status, here signal 9, for
  // the next reap.
  system_.Ends(system_.ChildWith("7001"), platform::ChildExit{true, 0, 9});
  // No tick runs and the clock stands still between the death and the check, so the restart comes
  // from this call itself.
  service_.ChildEnded();  // SIGCHLD
  EXPECT_EQ(system_.StartedArguments("KORVALcore"),
            (std::vector<std::string>{"7001", "7002", "7001"}));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0],
            "Monitoring of group 7001 stopped (killed by signal 9); its kernel is started again "
            "at once");
  // The return to normal is told after the new kernel has run for a while with its display file
  // changing, not at the restart.
  for (int second = 0; second < 10; ++second)
    Second();
  EXPECT_EQ(reports_.size(), 1u);
  EXPECT_THAT(trace_, ::testing::Contains(
                          "Monitoring of group 7001 runs again (last status: killed by signal 9)"));

  // Commands 1, 2 and 3 end the kernels on purpose: none is restarted for it.
  struct Case {
    char code;
    std::vector<std::string> started;
  } cases[] = {{'\1', {}}, {'\2', {"7001", "7002"}}, {'\3', {"7001", "7002"}}};
  // The cases build on each other: command 1 leaves no kernel running, so command 2 must start
  // both from the group list and not from what was running before.
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.code));
    system_.started.clear();
    Command(std::string(1, c.code));
    Ticks(1);
    // Ending the kernels left a SIGTERM status for each to be reaped. This call hands them over,
    // and they must not be taken for failures.
    service_.ChildEnded();
    // A minute of ticks gives a delayed restart time to show up, not just an immediate one.
    for (int second = 0; second < 60; ++second)
      Second();
    EXPECT_EQ(system_.StartedArguments("KORVALcore"), c.started);
    EXPECT_EQ(reports_.size(), 1u);
  }
}

// One command record with the state before it and the effects expected. mailOn is the switch as
// read on the third tick; the test flips the file afterwards.
struct CommandCase {
  const char* name;
  std::string record;
  bool mailOn;
  std::vector<std::string> ended;
  std::vector<std::string> started;  // base name and first argument
};

class ServiceCommands : public ServiceTick, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ServiceCommands, ActOnByteZeroAndDeleteTheFileWhateverTheCode) {
  const CommandCase& c = GetParam();
  Prepare();
  PutBytes(dataRoot_ + "GroupList.txt", "7001\r\n");
  if (c.mailOn)
    MailOn();
  Ticks(2);
  // 7002 is not in the group list, so its folder shows whether the command cleaned up: code 3
  // alone may remove it.
  std::filesystem::create_directory(dataRoot_ + "7002");
  // The third tick has started kernel 7001 by now; clearing both lists leaves just what the
  // command does.
  system_.started.clear();
  system_.ended.clear();
  // The mail switch is read on the third tick; flip the file now to see
  // whether command 5 reads it again.
  if (c.mailOn)
    std::filesystem::remove(dataRoot_ + "KORVALManager.ini");
  else
    MailOn();
  // The lower-case name also checks that the command file is found whatever its case.
  PutBytes(dataRoot_ + "cmdbuffer.dat", c.record);
  Ticks(1);

  EXPECT_FALSE(std::filesystem::exists(dataRoot_ + "cmdbuffer.dat"));
  EXPECT_EQ(system_.ended, c.ended);
  std::vector<std::string> started;
  for (const auto& start : system_.started)
    started.push_back(std::filesystem::path(start.program).filename().string() + " " +
                      start.arguments.at(0));
  EXPECT_EQ(started, c.started);
  const bool cleaned = c.record.size() && c.record[0] == 3;
  EXPECT_EQ(std::filesystem::exists(dataRoot_ + "7002"), !cleaned);
  const bool reloaded = c.record.size() && c.record[0] == 5;
  // Code 5 takes over the flipped file, any other code keeps the old switch. With mailOn false,
  // code 5 gives 1 and code 4 gives 0; with mailOn true, it is the other way round.
  EXPECT_EQ(service_.MailSwitch(), c.mailOn != reloaded ? 1 : 0);
  EXPECT_TRUE(reports_.empty());
}

// A record of eight bytes with the code in the first and zeros in the rest.
std::string Record(uint8_t code) {
  std::string bytes(8, '\0');
  bytes[0] = static_cast<char>(code);
  return bytes;
}

// ShortRecord shows that a single byte is enough to act on. EmptyFile has no byte zero, so nothing
// is done, yet the file must still go.
INSTANTIATE_TEST_SUITE_P(
    Codes, ServiceCommands,
    ::testing::Values(
        CommandCase{"StopKernels", Record(1), false, {"KORVALcore"}, {}},
        CommandCase{"RestartKernels", Record(2), false, {"KORVALcore"}, {"KORVALcore 7001"}},
        CommandCase{"CleanAndRestart", Record(3), false, {"KORVALcore"}, {"KORVALcore 7001"}},
        CommandCase{"TestMailWithMailOff", Record(4), false, {}, {}},
        CommandCase{"TestMailWithMailOn", Record(4), true, {}, {"Herald 0"}},
        CommandCase{"ReloadMailSwitch", Record(5), false, {}, {}},
        CommandCase{"ReloadMailSwitchToOff", Record(5), true, {}, {}},
        CommandCase{"Unknown", Record(9), false, {}, {}},
        CommandCase{
            "ShortRecord", std::string(1, '\2'), false, {"KORVALcore"}, {"KORVALcore 7001"}},
        CommandCase{"EmptyFile", "", false, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceTick, TestMailWithMailOffIsAnsweredAtOnceAndGoesOnceCommandFiveTurnedItOn) {
  Prepare();
  Ticks(2);
  ASSERT_EQ(service_.MailSwitch(), 0);
  MailOn();  // switched on in the file, not yet read by the service
  Command(Record(4));
  Ticks(1);
  EXPECT_TRUE(system_.StartedArguments("Herald").empty());
  const auto outcome = ParseResult(GetBytes(dataRoot_ + kMailTestFile));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->outcome, MailOutcome::Permanent);
  EXPECT_EQ(outcome->reply, "mail is off");
  EXPECT_EQ(trace_, std::vector<std::string>{"Test mail not sent: mail is off"});

  // Commands 5 and 4 each need a tick of their own: both use the same file, so posting the second
  // at once would overwrite the first.
  Command(Record(5));
  Ticks(1);
  Command(Record(4));
  Ticks(1);
  EXPECT_EQ(system_.StartedArguments("Herald"), std::vector<std::string>{"0"});
  EXPECT_FALSE(std::filesystem::exists(dataRoot_ + kMailTestFile))
      << "cleared for the outcome of the test mail that now goes";
  EXPECT_TRUE(reports_.empty()) << reports_.front();
}

// A member put a FIFO where the command file goes: the tick does not wait on
// it (in a child with an alarm, where waiting fails the test), the FIFO goes
// as a read command file goes, and the next command posted is taken.
TEST_F(ServiceTick, AFifoInPlaceOfTheCommandFileIsRemovedAndTheNextCommandTaken) {
  Prepare();
  PutBytes(dataRoot_ + "GroupList.txt", "7001\r\n");
  Ticks(2);
  system_.started.clear();
  // The FIFO has no writer, so an ordinary blocking open for reading would hang here.
  ASSERT_EQ(mkfifo((dataRoot_ + "Cmdbuffer.Dat").c_str(), 0660), 0);
  // What the ticks record stays in the child process, so the findings come back as one string.
  const testing::ChildOutcome outcome = testing::InChild([&] {
    Ticks(1);
    std::string seen = std::filesystem::exists(dataRoot_ + "Cmdbuffer.Dat") ? "kept" : "removed";
    Command(Record(2));
    Ticks(1);
    for (const auto& start : system_.started)
      seen += " " + std::filesystem::path(start.program).filename().string();
    return seen + (reports_.empty() ? "" : " reported: " + reports_.front());
  });
  ASSERT_TRUE(outcome.returned) << "the tick waited on the FIFO";
  // The exact match also shows that nothing reached reports_, which would have added " reported:
  // "; the message about the FIFO is looked for in the child's error output instead.
  EXPECT_EQ(outcome.answer, "removed KORVALcore");
  EXPECT_NE(outcome.errors.find("Cmdbuffer.Dat\": it is a FIFO"), std::string::npos)
      << outcome.errors;
}

TEST_F(ServiceTick, CleanUpComparesWholeLinesAndKeepsGroup7000AndListedGroups) {
  Prepare();
  // The leading space is deliberate: " 7001" is not equal to the folder name 7001, so that folder
  // is removed even though the line starts kernel 7001.
  PutBytes(dataRoot_ + "GroupList.txt", " 7001\r\n7003\r\n");
  // 7128 and 7129 lie on either side of the upper limit of the clean-up. The subfolder in each
  // means that removal has to be recursive.
  for (const char* name : {"7000", "7001", "7002", "7003", "7128", "7129", "notes"})
    std::filesystem::create_directories(dataRoot_ + name + "/sub");
  PutBytes(dataRoot_ + "7002/sub/KORVAL.ini", "x");
  Ticks(2);
  Command(Record(3));
  Ticks(1);
  for (const char* kept : {"7000", "7003", "7129", "notes"})
    EXPECT_TRUE(std::filesystem::exists(dataRoot_ + kept)) << kept;
  for (const char* removed : {"7001", "7002", "7128"})
    EXPECT_FALSE(std::filesystem::exists(dataRoot_ + removed)) << removed;
  // The pair appears twice, once from the third tick and once from command 3. The recorded starts
  // create no folders, so 7001 stays gone after its restart.
  EXPECT_EQ(system_.StartedArguments("KORVALcore"),
            (std::vector<std::string>{"7001", "7003", "7001", "7003"}))
      << "\" 7001\" still starts kernel 7001";
}

TEST_F(ServiceTick, LastEventLinesStartNoNotifierAndNothingEndsOne) {
  // The mail follows the event journal; a new last line alone mails nothing,
  // and a running Herald (a send, or the settings dialog) is never ended.
  Prepare();
  MailOn();
  Ticks(2);
  // Placed in the list directly, so it counts as running without appearing in started; if the
  // service ended it by name, it would show up in ended.
  system_.running.push_back({"Herald", {}});
  PutBytes(dataRoot_ + "LastEvent.Txt", "[10:00:00] UPS1 >>  On battery\r\n");
  Ticks(2);
  EXPECT_EQ(service_.MailSwitch(), 1);
  EXPECT_TRUE(system_.StartedArguments("Herald").empty());
  EXPECT_TRUE(system_.ended.empty());
  EXPECT_EQ(service_.RememberedEventLine(), "[10:00:00] UPS1 >>  On battery");
}

TEST_F(ServiceTick, TenEventLinesAreThreeAfterSevenTicks) {
  Prepare();
  std::string text;
  for (int i = 1; i <= 10; ++i)
    text += "line " + std::to_string(i) + "\r\n";
  PutBytes(dataRoot_ + "LastEvent.Txt", text);
  Ticks(6);
  EXPECT_EQ(GetBytes(dataRoot_ + "LastEvent.Txt"), "line 7\r\nline 8\r\nline 9\r\nline 10\r\n");
  Ticks(1);
  EXPECT_EQ(GetBytes(dataRoot_ + "LastEvent.Txt"), "line 8\r\nline 9\r\nline 10\r\n");
  // Three more ticks change nothing, so three lines is where the trimming stops.
  Ticks(3);
  EXPECT_EQ(GetBytes(dataRoot_ + "LastEvent.Txt"), "line 8\r\nline 9\r\nline 10\r\n");
}

}  // namespace
}  // namespace korval::service
