// A temporary data root with a program folder beside it, and korvalctl run on
// it through its command-line entry.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/formats/display_file.h"
#include "korvalctl/cli.h"
#include "tests/support/temp_folder.h"

namespace korval::ctl::testing {

using korval::testing::GetBytes;
using korval::testing::PutBytes;

// The 64 records that a test puts into a group's display file.
struct DeviceTable {
  std::array<DeviceRecord, kMaxDevices> records{};
};

struct Result {
  int code;
  std::string out;
  std::string err;
};

class CtlTest : public ::testing::Test {
 protected:
  CtlTest() {
    root_ = base_ + "data/";
    programFolder_ = base_ + "bin/";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(programFolder_);
  }

  // Runs korvalctl with --root on the temporary data root.
  Result Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root_});
    return CtlWithoutRoot(std::move(args));
  }

  Result CtlWithoutRoot(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    Environment env;
    env.programFolder = programFolder_;
    env.out = &out;
    env.err = &err;
    env.clock = &clock_;
    env.waitOneSecond = waitOneSecond_;
    env.outIsTerminal = terminal_;
    // The wait for the kernel to take a command moves the manual clock.
    env.sleep = [this](std::chrono::milliseconds wait) {
      clock_.Advance(wait);
      ++sleeps_;
      if (onSleep_)
        onSleep_();
    };
    env.systemSettingsPath = systemSettings_;
    env.systemSettingsOwner = getuid();
    env.in = in_;
    env.secretKeyPath = keyPath_;
    const int code = ctl::Run(args, env);
    return {code, out.str(), err.str()};
  }

  std::string Group(const std::string& port = "7001") {
    std::filesystem::create_directories(root_ + port);
    return root_ + port + "/";
  }

  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }

  korval::testing::TempFolder temp_;
  const std::string base_ = temp_.path();
  std::string root_;
  std::string programFolder_;
  ManualClock clock_{45292.5};  // 2024-01-01 12:00
  std::function<bool()> waitOneSecond_;
  bool terminal_ = false;
  std::istream* in_ = nullptr;  // standard input of "settings password"
  std::string keyPath_;         // the key file beside which the key pair lives
  int sleeps_ = 0;
  // What happens while korvalctl waits (a test's stand-in for the service).
  std::function<void()> onSleep_;
  // Root's settings file, as the test writes it (missing unless it does).
  std::string systemSettings_ = base_ + "etc/KORVALdesk.conf";
};

}  // namespace korval::ctl::testing
