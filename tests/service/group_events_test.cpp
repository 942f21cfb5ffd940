// The service's events of a group, against real files in a temporary data
// root: the journal record, the "LastEvent.Txt" line and the monthly log line
// in the group's language, and what the kernels' lock holds back.
#include "service/group_events.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/formats/event_journal.h"
#include "common/model/event_codes.h"
#include "common/platform/files.h"
#include "tests/support/temp_folder.h"

namespace korval::service {
namespace {

using testing::GetBytes;
using testing::PutBytes;
using testing::TempFolder;

// Runs GroupEvents on a stopped clock and compares what one Record call leaves in the journal,
// "LastEvent.Txt" and the month's CSV file. A second test holds a lock while recording, so that
// events pile up in memory until Flush writes them. The members depend on their order: the paths
// come from base_, and events_ stands last because it is built from the paths and the clock.
class GroupEventsTest : public ::testing::Test {
 protected:
  GroupEventsTest() {
    std::filesystem::create_directories(programFolder_);
    files::AddDataRoot(dataRoot_);
    // This body runs after events_ has been built, so the texts below can reach a record only if
    // the language is looked up later than construction.
    PutBytes(dataRoot_ + "KORVALManager.ini", "[Main]\r\nDefLang=Russian\r\n");
    // %1 takes the group and %2 the status, so "Stop %1 (%2)" becomes "Stop 7004 (exit status 1)".
    PutBytes(programFolder_ + "Russian.txt", "Sta121=Stop %1 (%2)\r\nSta123=Again %1, was %2\r\n");
  }
  std::vector<JournalRecord> Journal() {
    return ReadJournal(dataRoot_, JournalPosition{}, 100).records;
  }

  TempFolder base_;
  std::string programFolder_ = base_ / "bin/";
  std::string dataRoot_ = base_.path();
  ManualClock clock_{46010.5};  // 2025-12-20 12:00:00
  std::vector<std::string> reports_;
  GroupEvents events_{
      programFolder_, dataRoot_, ';',
      1033,           clock_,    [this](std::string_view text) { reports_.emplace_back(text); }};
};

TEST_F(GroupEventsTest, AGroupsEventIsAJournalRecordAndALineInBothLogsInItsLanguage) {
  // The status itself holds "%1": filling the placeholders one after the other over the whole text
  // would turn it into 7004.
  ASSERT_TRUE(events_.Record(7004, kEventMonitoringStopped, "killed by signal 9 (%1)",
                             "Monitoring of group 7004 stopped (killed by signal 9)"));
  const auto journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].group, 7004);
  EXPECT_EQ(journal[0].device, 0);
  EXPECT_EQ(journal[0].address, "");
  EXPECT_EQ(journal[0].name, "Group 7004");
  EXPECT_EQ(journal[0].code, kEventMonitoringStopped);
  EXPECT_EQ(journal[0].text, "Stop 7004 (killed by signal 9 (%1))") << "a status is not filled in";
  EXPECT_EQ(GetBytes(dataRoot_ + "LastEvent.Txt"),
            "[12:00:00]  Group 7004 >>  Stop 7004 (killed by signal 9 (%1))\r\n");
  const std::string monthly = GetBytes(dataRoot_ + "7004/202512.CSV");
  // rfind with position 0 matches only at the start of the text, so the name must be the first
  // field.
  EXPECT_EQ(monthly.rfind("Group 7004;", 0), 0u) << monthly;
  EXPECT_NE(monthly.find(";Stop 7004 (killed by signal 9 (%1))\r\n"), std::string::npos) << monthly;

  // A code that the language file lacks takes the service's own sentence.
  ASSERT_TRUE(
      events_.Record(7004, kEventKernelTicking, "", "The kernel of group 7004 is ticking again"));
  EXPECT_EQ(Journal().back().text, "The kernel of group 7004 is ticking again");
  EXPECT_TRUE(reports_.empty());
}

TEST_F(GroupEventsTest, WhatTheLockRefusesIsKeptAndAppendedLaterInOrder) {
  PutBytes(dataRoot_ + "LastEvent.Txt", "");
  {
    // A kernel (or the trim of the service) holds "LastEvent.Txt".
    files::LockedFile held(dataRoot_ + "LastEvent.Txt", files::LockedFile::Mode::Append, false);
    // The lock lasts until held is destroyed at the closing brace, and Flush has to come after
    // that.
    ASSERT_TRUE(held.ok());
    // False means not written yet, and the event counts in Waiting.
    EXPECT_FALSE(events_.Record(7004, kEventMonitoringStopped, "exit status 1", "x"));
    EXPECT_FALSE(events_.Record(7004, kEventMonitoringRuns, "exit status 1", "y"));
    EXPECT_EQ(events_.Waiting(), 2u);
    ASSERT_EQ(reports_.size(), 1u) << "told once";
    EXPECT_NE(reports_[0].find("LastEvent.Txt"), std::string::npos) << reports_[0];
  }
  EXPECT_TRUE(events_.Flush());
  EXPECT_EQ(events_.Waiting(), 0u);
  EXPECT_EQ(GetBytes(dataRoot_ + "LastEvent.Txt"),
            "[12:00:00]  Group 7004 >>  Stop 7004 (exit status 1)\r\n"
            "[12:00:00]  Group 7004 >>  Again 7004, was exit status 1\r\n");
  EXPECT_EQ(Journal().size(), 2u) << "each record once";
  // The second report comes with the Flush that empties the queue.
  ASSERT_EQ(reports_.size(), 2u);
}

}  // namespace
}  // namespace korval::service
