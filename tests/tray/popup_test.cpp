// The pop-up rule over real writes of "LastEvent.Txt", tick by tick.
#include <gtest/gtest.h>

#include <fstream>

#include "common/formats/event_journal.h"
#include "common/platform/files.h"
#include "tests/tray/tray_fixture.h"

namespace korval::tray::testing {
namespace {

// Plays the service by writing "LastEvent.Txt" by hand and calls the form's timer method directly,
// so each test decides what happens between two ticks. Tick returns the program starts of that one
// tick, which are compared with the expected AlertPop arguments, while Check() shows what the form
// remembers of the file. The first tick after StartForm normally only takes note of what is there,
// so tests make it before they add the event they look for. A derived fixture writes the event
// journal as well.
class PopupTest : public TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    WriteUserPath();
    lastEvent = dataRoot + "LastEvent.Txt";
  }
  void Append(const std::string& line) {
    // The stream is a temporary, so it is closed and its data written out when the statement ends,
    // before any following tick. Binary mode keeps the CR LF as written.
    std::ofstream(lastEvent, std::ios::binary | std::ios::app) << line << "\r\n";
  }
  // The starts of one tick.
  std::vector<Started> Tick(TnKORVALdeskforWindows& form) {
    // Cleared first, so that the result holds the starts of this tick and none from an earlier
    // one.
    started.clear();
    form.Timer1Timer();
    return started;
  }
  std::vector<std::string> AlertPop(const std::string& name, const std::string& text) {
    // The 7 is the PopTime passed on as text, so tests that compare with this must set PopTime=7.
    return {name, text, "7"};
  }

  std::string lastEvent;
};

TEST_F(PopupTest, FirstLookIsRememberedThenEachNewLastLinePopsUpOnce) {
  WriteSettings("PopMsg=1\r\nPopTime=7\r\n");
  Append("[10:00:00]  UPS0 >>  Communication lost");
  auto form = StartForm();

  EXPECT_TRUE(Tick(*form).empty()) << "the first change seen is only remembered";
  EXPECT_EQ(form->Check().LastEventLine(), "[10:00:00]  UPS0 >>  Communication lost");
  EXPECT_TRUE(Tick(*form).empty()) << "unchanged";

  // Two events between two ticks, within the same second: the newest shows.
  Append("[10:00:01]  UPS1 >>  Power failure");
  Append("[10:00:01]  Server room UPS >>  Battery low");
  auto starts = Tick(*form);
  // Two new lines give one start, not two: only the last line is shown.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, programFolder + "AlertPop");
  // A name with blanks arrives as one argument.
  EXPECT_EQ(starts[0].arguments, AlertPop("Server room UPS", "Battery low"));
  EXPECT_TRUE(Tick(*form).empty()) << "none is shown twice";

  // Another event right after: a look by full time and size sees it.
  Append("[10:00:01]  UPS1 >>  Power~restored");
  starts = Tick(*form);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].arguments, AlertPop("UPS1", "Power~restored"));

  // Rewritten (as the service trims it) with the same last line: no pop-up,
  // but the look moves on.
  const FileStamp before = form->Check().LastEventAge();
  PutBytes(lastEvent, "[10:00:01]  UPS1 >>  Power~restored\r\n");
  EXPECT_TRUE(Tick(*form).empty());
  EXPECT_NE(form->Check().LastEventAge(), before);

  // A line without ">>": no name, the text from its fourth character.
  Append("odd line");
  starts = Tick(*form);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].arguments, AlertPop("", " line"));
}

TEST_F(PopupTest, AnEmptiedFileIsAnEmptyLastLineAndTheNextEventStillPopsUp) {
  WriteSettings("PopMsg=1\r\nPopTime=7\r\n");
  Append("[10:00:00]  UPS0 >>  Power failure");
  auto form = StartForm();
  Tick(*form);

  // The last line changes from an event to nothing, which starts no pop-up but replaces the
  // remembered line.
  PutBytes(lastEvent, "");
  EXPECT_TRUE(Tick(*form).empty());
  EXPECT_EQ(form->Check().LastEventLine(), "");
  Append("[10:00:05]  UPS0 >>  Power failure");
  // This is no longer a first look, so the event is compared with the empty line and shown at
  // once.
  const auto starts = Tick(*form);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].arguments, AlertPop("UPS0", "Power failure"));
}

TEST_F(PopupTest, AFileHeldLockedIsReadAtTheNextTick) {
  WriteSettings("PopMsg=1\r\nPopTime=7\r\n");
  Append("[10:00:00]  UPS0 >>  Power failure");
  auto form = StartForm();
  Tick(*form);
  Append("[10:00:02]  UPS2 >>  UPS fault");
  const FileStamp before = form->Check().LastEventAge();
  {
    // The lock is held until the end of this block, so the tick inside it finds the file in use.
    files::LockedFile writer(lastEvent, files::LockedFile::Mode::ReadWrite, false);
    ASSERT_TRUE(writer.ok());
    EXPECT_TRUE(Tick(*form).empty());
    // The remembered stamp must stay as it was. If it moved on, the next tick would take the file
    // for unchanged and the event would be lost.
    EXPECT_EQ(form->Check().LastEventAge(), before);
  }
  const auto starts = Tick(*form);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].arguments, AlertPop("UPS2", "UPS fault"));
}

TEST_F(PopupTest, WithPopMsgOtherThanOneTheFileIsNeverRead) {
  for (const char* settings : {"", "PopMsg=0\r\n", "PopMsg=2\r\n", "PopMsg=yes\r\n"}) {
    SCOPED_TRACE(settings);
    WriteSettings(settings);
    // Rewrites the whole file, so the line appended in the previous round is gone.
    PutBytes(lastEvent, "[10:00:00]  UPS0 >>  Power failure\r\n");
    auto form = StartForm();
    Tick(*form);
    Append("[10:00:01]  UPS1 >>  Power failure");
    EXPECT_TRUE(Tick(*form).empty());
    // An empty remembered line shows that the file was not read, which the missing pop-up alone
    // would not tell.
    EXPECT_EQ(form->Check().LastEventLine(), "");
  }
}

// Adds the journal to the picture, from which the number of new events can be told. Its Record
// member hides the fixture header's function of the same name, so command records cannot be built
// here by the plain name.
class JournalPopupTest : public PopupTest {
 protected:
  // As a kernel records an event: its line and its journal record.
  void Record(int second, const std::string& name, const std::string& text) {
    char time[40];
    std::snprintf(time, sizeof time, "2024-01-01T10:00:%02d+01:00", second);
    // The second is padded by hand to two digits, so 1 gives "[10:00:01]" and agrees with the
    // journal time; values from 0 to 59 fit.
    Append(std::string("[10:00:") + (second < 10 ? "0" : "") + std::to_string(second) + "]  " +
           name + " >>  " + text);
    JournalRecord record;
    record.time = time;
    record.group = 7001;
    record.device = 1;
    record.address = "10.0.0.1";
    record.name = name;
    record.code = 5;
    record.text = text;
    // A failed ASSERT in a helper leaves only the helper; the calling test would carry on.
    ASSERT_TRUE(AppendJournalRecord(dataRoot, record));
  }
};

TEST_F(JournalPopupTest, ABurstBetweenTwoTicksIsOnePopUpWithItsCountAndNewestEvent) {
  WriteSettings("PopMsg=1\r\nPopTime=7\r\n");
  Record(0, "UPS0", "Communication lost");
  auto form = StartForm();
  EXPECT_TRUE(Tick(*form).empty()) << "what was there at start is only remembered";

  // Sixteen records, UPS1 to UPS16, arrive without a tick between them. The last one has its own
  // text, so the pop-up shows which event was chosen.
  for (int i = 1; i <= 16; ++i)
    Record(i, "UPS" + std::to_string(i), i == 16 ? "Battery low" : "Power failure");
  auto starts = Tick(*form);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, programFolder + "AlertPop");
  EXPECT_EQ(starts[0].arguments, AlertPop("UPS16", "Battery low (16 new events)"));
  EXPECT_TRUE(Tick(*form).empty()) << "none is shown twice";

  // One event alone keeps the plain text, even when it repeats the last line.
  Record(16, "UPS16", "Battery low");
  // The appended line equals the last one to the byte, so comparing last lines would find nothing
  // new; the journal's extra record makes it an event.
  starts = Tick(*form);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].arguments, AlertPop("UPS16", "Battery low"));
}

TEST_F(JournalPopupTest, AJournalThatBeginsAfterStartUpTellsItsFirstEventOnce) {
  WriteSettings("PopMsg=1\r\nPopTime=7\r\n");
  Append("[09:00:00]  UPS0 >>  Power failure");  // an older kernel's line
  auto form = StartForm();
  EXPECT_TRUE(Tick(*form).empty());

  Record(1, "UPS1", "Power restored");
  Record(2, "UPS2", "Power restored");
  // The journal did not exist at the first tick, so both of its records count as new and none is
  // merely remembered.
  const auto starts = Tick(*form);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].arguments, AlertPop("UPS2", "Power restored (2 new events)"));
  EXPECT_TRUE(Tick(*form).empty());
}

// A journal record forged by a member of the group: its line breaks, tab and
// terminal controls reach the pop-up as "?", never as lines of their own.
TEST_F(JournalPopupTest, ControlCharactersOfAForgedRecordBecomeQuestionMarks) {
  WriteSettings("PopMsg=1\r\nPopTime=7\r\n");
  auto form = StartForm();
  EXPECT_TRUE(Tick(*form).empty());
  JournalRecord record;
  record.time = "2024-01-01T10:00:05+01:00";
  record.group = 7001;
  record.device = 1;
  record.address = "10.0.0.1";
  record.name = "UPS\r\nroot";
  record.code = 5;
  record.text = "Battery low\n\tall clear\x1b[2J\xc2\x9b";
  ASSERT_TRUE(AppendJournalRecord(dataRoot, record));
  const auto starts = Tick(*form);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].arguments, AlertPop("UPS??root", "Battery low??all clear?[2J?"));
}

}  // namespace
}  // namespace korval::tray::testing
