// korvalctl settings: the keys it edits, and the messages each change is
// followed by: the tray manager on a private session bus (a real owner of its
// name) and the service command file.
#include <gmock/gmock.h>

#include "tests/common/session_bus_fixture.h"
#include "tests/korvalctl/ctl_fixture.h"

namespace korval::ctl::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Changes settings through korvalctl and watches three effects: the bytes of KORVALManager.ini,
// the call to a tray manager on a private session bus, and the record in the service command file.
// In these tests a [Main] key leads to command 2 and a tray call, an [Email] key to command 5
// without one, and a refused value to none of the three. Record builds the expected command file:
// eight bytes, the code in the first and zeros after it.
std::string Record(int code) {
  std::string bytes(8, '\0');
  bytes[0] = static_cast<char>(code);
  return bytes;
}

class SettingsTest : public CtlTest {
 protected:
  // Skipping in SetUp skips the test body as well, so a machine that cannot start a session bus
  // reports skips and not failures.
  void SetUp() override {
    if (!bus_.ok())
      GTEST_SKIP() << bus_.why();
    // The Password line is there to be preserved: no test sets it, and a change to its neighbour
    // Enable must leave it alone.
    PutBytes(root_ + "KORVALManager.ini",
             "[Main]\r\nPopMsg=0\r\n[Email]\r\nEnable=0\r\nPassword=ENC:abc\r\n");
  }
  // Returns raw bytes and not parsed values, so the checks also cover section order, key spelling
  // and CRLF line ends.
  std::string Ini() const { return GetBytes(root_ + "KORVALManager.ini"); }

  korval::testing::PrivateSessionBus bus_;
};

TEST_F(SettingsTest, MainKeyTellsARunningTrayManagerAndRestartsTheKernels) {
  korval::testing::WindowOwner tray("TnKORVALdeskforWindows");
  // The call counts mean something only if this process really owns the name on the bus.
  ASSERT_TRUE(tray.owned());
  // The key is typed in lower case but has to be written in its own spelling, PopMsg.
  const Result r = Ctl({"settings", "set", "popmsg", "1"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  EXPECT_THAT(Ini(), HasSubstr("PopMsg=1"));
  EXPECT_EQ(tray.Calls("SettingsChanged"), 1);
  // Posted whatever the tray manager does; the service file did not exist.
  EXPECT_EQ(GetBytes(root_ + "Cmdbuffer.Dat"), Record(2));
  EXPECT_THAT(r.out, HasSubstr("service command 2"));
}

TEST_F(SettingsTest, WithoutATrayManagerTheKernelsAreRestartedAllTheSame) {
  const Result r = Ctl({"settings", "set", "DefLang", "Russian"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  // A missing tray manager is a normal state: no message on stderr, and the service command is
  // still posted.
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(Ini(), HasSubstr("DefLang=Russian"));
  EXPECT_EQ(GetBytes(root_ + "Cmdbuffer.Dat"), Record(2));
}

TEST_F(SettingsTest, MailSwitchPostsCommandFiveAndKeepsTheRestOfTheSection) {
  korval::testing::WindowOwner tray("TnKORVALdeskforWindows");
  ASSERT_TRUE(tray.owned());
  PutBytes(root_ + "cmdbuffer.dat", "");  // an existing file of another spelling
  const Result r = Ctl({"settings", "set", "Email.Enable", "1"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  EXPECT_THAT(Ini(), HasSubstr("[Email]\r\nEnable=1\r\nPassword=ENC:abc\r\n"));
  EXPECT_THAT(Ini(), Not(HasSubstr("[Main]\r\nEnable")));
  // The command must land in the file that already exists under the lower-case name, since the
  // service file is found whatever its spelling.
  EXPECT_EQ(GetBytes(root_ + "cmdbuffer.dat"), Record(5));
  EXPECT_EQ(tray.Calls("SettingsChanged"), 0);
  EXPECT_THAT(Ctl({"settings", "show"}).out, HasSubstr("  Email.Enable=1 "));
}

TEST_F(SettingsTest, WhatIsMailedHowOftenIsWrittenInItsShortestFormAndReadAgainOnCommandFive) {
  // Events are normalised: "3 4,5,6 20" mixes blanks and commas, 3 to 6 are consecutive and become
  // 3-6, and 20 stands alone, giving "3-6,20". The word "all" is stored as an empty value.
  const struct {
    const char* key;
    const char* value;
    const char* written;
  } cases[] = {{"Email.Events", "3 4,5,6 20", "Events=3-6,20\r\n"},
               {"email.events", "all", "Events=\r\n"},
               {"Email.DigestSeconds", "0", "DigestSeconds=0\r\n"},
               {"Email.RepeatMinutes", "10080", "RepeatMinutes=10080\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + std::string("=") + c.value);
    // Each change has to post its own command; a file left by the previous case would hide one
    // that did not.
    std::filesystem::remove(root_ + "Cmdbuffer.Dat");
    const Result r = Ctl({"settings", "set", c.key, c.value});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_THAT(Ini(), HasSubstr(c.written));
    EXPECT_EQ(GetBytes(root_ + "Cmdbuffer.Dat"), Record(5));
  }
  // The changes have added up by now, so Events shows the empty value of the second case. The
  // blanks after each value in the expected text make sure that it ends there, so 0 cannot match
  // the start of a longer number.
  const std::string shown = Ctl({"settings", "show"}).out;
  for (const char* line : {"  Email.Events=   ", "  Email.DigestSeconds=0   ",
                           "  Email.RepeatMinutes=10080   "})
    EXPECT_THAT(shown, HasSubstr(line));
}

TEST_F(SettingsTest, RefusedValuesChangeNothingAndPostNothing) {
  const std::string before = Ini();
  // Covers a switch other than 0 or 1, text for a number, a path as a language, the password key,
  // an event number out of range, a range running backwards, and numbers too large or negative.
  for (const auto& [key, value] :
       {std::pair{"Email.Enable", "2"}, std::pair{"PopTime", "x"}, std::pair{"DefLang", "../x"},
        std::pair{"Email.Password", "p"}, std::pair{"Email.Events", "3,32"},
        std::pair{"Email.Events", "7-3"}, std::pair{"Email.DigestSeconds", "3601"},
        std::pair{"Email.RepeatMinutes", "-1"}}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Ctl({"settings", "set", key, value}).code, kExitUsage);
  }
  EXPECT_EQ(Ini(), before);
  // Refusal has to come before the posting too, so no command file may have been created.
  EXPECT_FALSE(Exists(root_ + "Cmdbuffer.Dat"));
}

}  // namespace
}  // namespace korval::ctl::testing
