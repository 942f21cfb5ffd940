// The web page in a real browser: a real KORVALcore polls two simulated
// agent devices (upssim), the real KORVALbridge serves the page from its
// program folder, and headless Chromium, driven by chromedriver and Selenium
// (tests/bridge/web_browser.py), checks what a person would see: each
// device's state, the on-battery state and colour within 2 s of the display
// file being rewritten without a reload, the day's chart, the events, a phone
// width, the dark theme, no console errors, and polling when the stream
// cannot open. The screenshots stay in the build folder's screenshots/.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include "tests/support/own_loopback.h"
#include "tests/system/kernel/system_harness.h"

namespace korval::kernel::system_testing {
namespace {

using korval::testing::OwnLoopback;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kChromedriver = "/usr/bin/chromedriver";
constexpr uint16_t kGroup = 7341;
constexpr uint16_t kWebPort = 34941;

int RunToEnd(std::vector<std::string> argv, const fs::path& log, std::chrono::seconds limit) {
  Process process(std::move(argv), log);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (process.Running() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100ms);
  return process.Stop().value_or(-1);
}

TEST(WebPageInABrowser, FollowsARealKernelLiveOnEveryViewAndWidth) {
  if (!Privileged())
    GTEST_SKIP() << "the simulator needs root for its ports";
  if (std::string(KORVAL_UPSSIM).empty())
    GTEST_SKIP() << "upssim is not built";
  for (const char* program : {kPython, kChromium, kChromedriver}) {
    if (!fs::exists(program))
      GTEST_SKIP() << program << " is missing (Debian's chromium, chromium-driver, python3-selenium)";
  }
  ASSERT_TRUE(OwnLoopback()) << "no network namespace of the test's own: " << strerror(errno);
  TempFolder temp;
  const fs::path folder = temp.path();

  PutBytes(folder / "lab.scn", "device ups1 agent 127.0.4.2\ndevice ups2 agent 127.0.4.3\n");
  const std::string control = (folder / "ctl.sock").string();
  Process sim({KORVAL_UPSSIM, "run", "--scenario", (folder / "lab.scn").string(), "--control",
               control, "--work", (folder / "sim").string()},
              folder / "upssim.out");
  ASSERT_TRUE(WaitFor(
      [&] { return GetBytes(folder / "upssim.out").find("upssim: ready") != std::string::npos; },
      60s))
      << GetBytes(folder / "upssim.out");

  KernelProcess kernel(folder, kGroup, {"127.0.4.2", "127.0.4.3"},
                       {"Server room UPS", "Rack <b>\"B\"</b> & co"});
  PutBytes(kernel.Group() / "127.0.4.2" / "KORVAL.ini", "[Record]\r\nEnable=1\r\n");
  PutBytes(kernel.DataRoot() / "GroupList.txt", std::to_string(kGroup) + "\r\n");
  PutBytes(kernel.DataRoot() / "KORVALManager.ini",
           "[Main]\r\nDefLang=English\r\n[Bridge]\r\nNutListen=127.0.0.1:" +
               std::to_string(kWebPort + 1) +
               "\r\nMetricsListen=127.0.0.1:" + std::to_string(kWebPort) + "\r\n");
  kernel.Start();

  // The bridge from the kernel's program folder, with the page beside it.
  const fs::path program = folder / "prog";
  fs::copy_file(fs::path(KORVAL_BIN_DIR) / "KORVALbridge", program / "KORVALbridge");
  fs::copy(fs::path(KORVAL_BIN_DIR) / "web", program / "web", fs::copy_options::recursive);
  Process bridge({(program / "KORVALbridge").string()}, folder / "bridge.log",
                 {"KORVAL_SECRET_KEY=" + (folder / "secret.key").string()});

  const fs::path log = folder / "browser.log";
  const int status =
      RunToEnd({kPython, KORVAL_SOURCE_DIR "/tests/bridge/web_browser.py",
           "http://127.0.0.1:" + std::to_string(kWebPort) + "/", std::to_string(kGroup),
           "127.0.4.2", (kernel.Group() / "DisData.Dat").string(), KORVAL_SCREENSHOT_DIR,
           KORVAL_UPSSIM, "ctl", "--control", control, "ups1"},
          log, 240s);
  const std::string output = GetBytes(log);
  if (status == 77)
    GTEST_SKIP() << "the browser cannot run here: " << output;
  EXPECT_EQ(status, 0) << output << "\nbridge:\n"
                       << GetBytes(folder / "bridge.log") << "\nkernel:\n"
                       << kernel.Log();
  std::cout << output;
  for (const char* shot : {"web-overview.png", "web-device.png", "web-events.png",
                           "web-phone.png", "web-dark.png"}) {
    EXPECT_TRUE(fs::exists(fs::path(KORVAL_SCREENSHOT_DIR) / shot)) << shot;
  }
}

}  // namespace
}  // namespace korval::kernel::system_testing
