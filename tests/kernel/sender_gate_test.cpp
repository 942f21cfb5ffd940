// The sender gate's syslog bound and the [Kernel] switches it is built from:
// a flood of forged datagrams names each sender at most once an hour, and the
// table of senders stays bounded.
#include "kernel/sender_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/requests.h"

namespace korval::kernel {
namespace {

using namespace std::chrono_literals;

const std::vector<uint8_t> kAgentReply{'Q', 'V', 'T', 'R', 0x01};

struct Gate {
  std::vector<std::string> lines;
  SenderGate gate{SenderRules{}, [this](std::string_view line) { lines.emplace_back(line); }};

  void Forge(const std::string& address, SteadyTime at, int times = 1) {
    for (int i = 0; i < times; ++i)
      EXPECT_EQ(gate.Check(kAgentReply, address, kAgentPort, false, at), SenderGate::Verdict::Drop);
  }
};

TEST(SenderGate, EachSenderIsNamedAtMostOnceAnHourWithWhatWasCounted) {
  Gate g;
  const SteadyTime start{};
  g.Forge("127.0.2.1", start, 500);
  ASSERT_EQ(g.lines.size(), 1u);
  EXPECT_NE(g.lines[0].find("127.0.2.1:2601"), std::string::npos) << g.lines[0];
  g.Forge("127.0.2.1", start + 59min, 100);
  EXPECT_EQ(g.lines.size(), 1u);
  g.Forge("127.0.2.1", start + 61min);
  ASSERT_EQ(g.lines.size(), 2u);
  EXPECT_NE(g.lines[1].find("600 datagrams from 127.0.2.1"), std::string::npos) << g.lines[1];
  EXPECT_EQ(g.gate.Dropped(), 601u);
}

TEST(SenderGate, TheTableOfSendersIsBoundedAndTheRestShareOneLineAnHour) {
  Gate g;
  const SteadyTime start{};
  for (size_t i = 0; i < kMaxReportedSenders + 100; ++i)
    g.Forge("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1", start, 2);
  EXPECT_EQ(g.gate.RememberedSenders(), kMaxReportedSenders);
  EXPECT_EQ(g.lines.size(), kMaxReportedSenders + 1);
  EXPECT_NE(g.lines.back().find("more than 256 senders"), std::string::npos) << g.lines.back();
  // An hour on, the remembered senders get their one line with what was
  // counted and make room for new ones.
  g.Forge("192.0.2.1", start + 61min);
  EXPECT_EQ(g.lines.size(), 2 * kMaxReportedSenders + 2);
  EXPECT_NE(g.lines.back().find("192.0.2.1:2601"), std::string::npos);
  EXPECT_NE(g.lines[kMaxReportedSenders + 1].find("1 more datagrams from"), std::string::npos);
  EXPECT_EQ(g.gate.RememberedSenders(), 1u);
}

TEST(SenderRules, FromTheKernelSectionWithSafeDefaults) {
  struct Case {
    const char* text;
    bool learn;
    bool agentPortCheck;
    const char* listen;
    size_t problems;
  };
  const Case cases[] = {
      {"", false, true, "", 0},
      {"[Kernel]\nLearnDevices=1\nAgentPortCheck=0\nListenAddress=127.0.0.1\n", true, false,
       "127.0.0.1", 0},
      {"[Kernel]\nLearnDevices=yes\nAgentPortCheck=off\n", false, true, "", 2},
      // Kept, so that the bind fails rather than listening on every address.
      {"[Kernel]\nListenAddress=localhost\n", false, true, "localhost", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IniFile ini;
    ini.LoadText(c.text);
    const SenderRulesResult result = ReadSenderRules(ini);
    EXPECT_EQ(result.rules.learnDevices, c.learn);
    EXPECT_EQ(result.rules.agentPortCheck, c.agentPortCheck);
    EXPECT_EQ(result.rules.listenAddress, c.listen);
    EXPECT_EQ(result.problems.size(), c.problems);
  }
}

}  // namespace
}  // namespace korval::kernel
