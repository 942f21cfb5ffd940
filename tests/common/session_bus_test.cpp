// The window scheme on a private session bus with a real owner of the name.
#include "common/platform/session_bus.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "tests/common/session_bus_fixture.h"

namespace korval::platform {
namespace {

using korval::testing::PrivateSessionBus;
using korval::testing::WindowOwner;

constexpr const char* kTray = "TnKORVALdeskforWindows";

// GoogleTest makes a new fixture object for each test, so each gets a fresh daemon with no names
// left from the test before. Skipping in SetUp keeps the test body from running against the user's
// own bus.
class SessionBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.ok())
      GTEST_SKIP() << bus_.why();
  }
  PrivateSessionBus bus_;
};

TEST(SessionBusNames, NameIsPrefixAndWindowClass) {
  EXPECT_EQ(WindowBusName(kTray), "org.korvaldesk.TnKORVALdeskforWindows");
}

TEST_F(SessionBusTest, WithoutOwnerNothingIsOwnedAndACallFails) {
  EXPECT_FALSE(WindowClassOwned(kTray));
  std::string error;
  EXPECT_FALSE(CallWindowMethod(kTray, "SettingsChanged", &error));
  // The error has to carry the full bus name, prefix included, so that a reader sees which owner
  // was missing.
  EXPECT_NE(error.find("org.korvaldesk.TnKORVALdeskforWindows"), std::string::npos) << error;
}

TEST_F(SessionBusTest, OwnerGetsCallsAndPostedMessages) {
  WindowOwner tray(kTray);
  ASSERT_TRUE(tray.owned());
  EXPECT_TRUE(WindowClassOwned(kTray));
  EXPECT_FALSE(WindowClassOwned("TnDisplayform"));

  std::string error;
  // The answer comes after the handler ran, so the count is there at once.
  ASSERT_TRUE(CallWindowMethod(kTray, "SettingsChanged", &error)) << error;
  EXPECT_EQ(tray.Calls("SettingsChanged"), 1);

  ASSERT_TRUE(PostWindowMethod(kTray, "Close", &error)) << error;
  // A posted message may still be on its way when the call returns, so the count is awaited here
  // and not read at once.
  EXPECT_TRUE(tray.WaitForCalls("Close", 1));
  EXPECT_EQ(tray.Calls("SettingsChanged"), 1);
}

// Two different failures: "Minimize" is not in the owner's table, while "Fail" is there and
// answers with an error. The text set by the handler must reach the caller.
TEST_F(SessionBusTest, UnknownOrFailingMethodIsAnError) {
  WindowOwner display("TnDisplayform");
  ASSERT_TRUE(display.owned());
  std::string error;
  EXPECT_FALSE(CallWindowMethod("TnDisplayform", "Minimize", &error));
  EXPECT_NE(error.find("Minimize"), std::string::npos) << error;
  EXPECT_FALSE(CallWindowMethod("TnDisplayform", "Fail", &error));
  EXPECT_NE(error.find("told to fail"), std::string::npos) << error;
}

// The class may not contain a dot, be empty or start with a digit, and the method may not contain
// a dot or be empty. A live owner is present, so a missing owner cannot be what makes the valid
// class fail in the last two rows.
TEST_F(SessionBusTest, NamesOutsideTheSchemeAreRefusedBeforeTheBus) {
  WindowOwner tray(kTray);
  ASSERT_TRUE(tray.owned());
  struct Case {
    const char* windowClass;
    const char* method;
  } cases[] = {
      {"TnKORVALdeskforWindows.x", "SettingsChanged"},
      {"", "SettingsChanged"},
      {"9Tn", "SettingsChanged"},
      {kTray, "Settings.Changed"},
      {kTray, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.windowClass) + " " + c.method);
    std::string error;
    EXPECT_FALSE(CallWindowMethod(c.windowClass, c.method, &error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_FALSE(WindowClassOwned("TnKORVALdeskforWindows.x"));
  EXPECT_EQ(tray.Calls("SettingsChanged"), 0);
}

// Needs no daemon and therefore no fixture, so it also runs where dbus-daemon is not installed.
TEST(SessionBusAbsent, NoSessionBusIsNothingOwnedAndAClearError) {
  const char* old = getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied before setenv, which may invalidate the pointer from getenv; afterwards that pointer is
  // only compared with null.
  const std::string saved = old != nullptr ? old : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korval-no-bus", 1);
  EXPECT_FALSE(WindowClassOwned(kTray));
  std::string error;
  EXPECT_FALSE(CallWindowMethod(kTray, "SettingsChanged", &error));
  EXPECT_NE(error.find("no session bus"), std::string::npos) << error;
  if (old != nullptr)
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace korval::platform
