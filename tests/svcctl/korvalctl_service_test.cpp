// korvalctl's service words: which SvcKeeper word each runs, and what it says
// and gives back for the state it then reads. A stand-in SvcKeeper records its
// word; no systemd answers (the bus address leads nowhere), so the state is 0.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "korvalctl/cli.h"
#include "tests/support/temp_folder.h"

namespace korval::ctl {
namespace {

namespace fs = std::filesystem;

class KorvalctlService : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + folder_ + "no_bus_socket").c_str(), 1);
  }
  void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  void PutStandInKeeper() {
    const std::string path = folder_ + "SvcKeeper";
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> '" << folder_ << "words'\n";
    chmod(path.c_str(), 0755);
  }
  std::string Words() { return korval::testing::GetBytes(folder_ + "words"); }
  struct Result {
    int code;
    std::string out;
    std::string err;
    int waits;
  };
  Result Ctl(const std::string& word) {
    std::ostringstream out;
    std::ostringstream err;
    int waits = 0;
    ManualClock clock;
    Environment env;
    env.programFolder = folder_;
    env.out = &out;
    env.err = &err;
    env.clock = &clock;
    env.waitOneSecond = [&waits] {
      ++waits;
      return true;
    };
    const int code = ctl::Run({"--root", folder_, "service", word}, env);
    return {code, out.str(), err.str(), waits};
  }

  korval::testing::TempFolder temp_;
  const std::string folder_ = temp_.path();
};

TEST_F(KorvalctlService, EachWordRunsItsSvcKeeperWordAndJudgesTheState) {
  PutStandInKeeper();
  struct Case {
    const char* word;
    const char* keeperWord;  // "" for none
    int code;                // with the service not installed
  };
  const Case cases[] = {
      {"install", "Start", kExitFailed}, {"start", "Start", kExitFailed},
      {"stop", "Stop", kExitOk},         {"restart", "Restare", kExitFailed},
      {"remove", "Exit", kExitOk},       {"status", "", kExitOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    fs::remove(folder_ + "words");
    const Result r = Ctl(c.word);
    EXPECT_EQ(Words(), *c.keeperWord ? std::string(c.keeperWord) + "\n" : "");
    EXPECT_EQ(r.out, "KORVALdeskService: not installed (or systemd cannot be reached)\n");
    EXPECT_EQ(r.code, c.code);
    // A state that stays wrong is given a bounded time to settle.
    EXPECT_EQ(r.waits, c.code == kExitOk ? 0 : 15);
  }
}

TEST_F(KorvalctlService, WithoutSvcKeeperSaysSoAndFails) {
  const Result r = Ctl("stop");
  EXPECT_EQ(r.code, kExitFailed);
  EXPECT_NE(r.err.find("cannot run " + folder_ + "SvcKeeper"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace korval::ctl
