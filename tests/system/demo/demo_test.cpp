// Runs scripts/demo.sh, shortened, on its own addresses and group port, and
// checks that the kernel recorded the story of the demo scenario: both server
// room devices on battery and back, the low battery, and the network rack card
// lost and back, each once, with the English texts, and nothing else.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::map<std::string, std::string> EnglishTexts() {
  std::map<std::string, std::string> texts;
  for (const std::string& line : Lines(std::string(KORVAL_SOURCE_DIR) + "lang/English.txt")) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos)
      texts.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return texts;
}

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the simulated SNMP cards need root for port 161";
    std::string pattern = (fs::temp_directory_path() / "korval-demo-XXXXXX").string();
    base_ = std::string(mkdtemp(pattern.data())) + "/";
  }
  void TearDown() override {
    if (!base_.empty() && !HasFailure())
      fs::remove_all(base_);
  }
  std::string base_;
};

TEST_F(DemoTest, KernelRecordsTheStoryOfTheScenario) {
  const std::string out = base_ + "demo";
  const std::string log = base_ + "demo.log";
  // The story is over at about 90 s; timeout is the deadline should the
  // script hang.
  // A lock file of its own: the demos of other tests may run at the same time.
  const std::string command = "KORVAL_DEMO_LOCK=" + base_ + "demo.lock timeout -k 10 200 bash " + KORVAL_SOURCE_DIR +
                              "scripts/demo.sh --no-build --kernel --duration 100 --build-dir " +
                              KORVAL_BUILD_DIR + " --out " + out +
                              " --port 7302 --addresses 127.0.3.12,127.0.3.13,127.0.3.14"
                              " --web-port 34930 >" +
                              log +
                              " 2>&1 </dev/null";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "demo.sh failed; its output is in " << log;

  // It told where its web page is, when the bridge is built.
  if (fs::exists(std::string(KORVAL_BUILD_DIR) + "/bin/KORVALbridge")) {
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(output.find("The web page: http://127.0.0.1:34930/"), std::string::npos) << log;
  }

  // Each line: "[hh:nn:ss]  name >>  text"; readers split at the first ">>".
  std::map<std::string, std::vector<std::string>> events;
  const std::vector<std::string> lines = Lines(out + "/data/LastEvent.Txt");
  for (const std::string& line : lines) {
    const size_t split = line.find(">>");
    ASSERT_NE(split, std::string::npos) << line;
    ASSERT_GE(split, 13u) << line;
    events[line.substr(12, split - 13)].push_back(line.substr(split + 4));
  }
  const auto text = EnglishTexts();
  const std::string onBattery = text.at("Sta3"), restored = text.at("Sta4"),
                    batteryLow = text.at("Sta16"), lost = text.at("Sta20"), back = text.at("Sta21");
  const std::map<std::string, std::vector<std::string>> expected = {
      {"Server room UPS", {onBattery, batteryLow, restored}},
      {"Server room card", {onBattery, restored}},
      {"Network rack card", {lost, back}},
  };
  EXPECT_EQ(events, expected) << "demo output in " << log;

  // The same events went into the group's monthly log, one line each.
  size_t monthly = 0;
  for (const auto& entry : fs::directory_iterator(out + "/data/7302")) {
    if (entry.path().extension() == ".CSV")
      monthly += Lines(entry.path().string()).size();
  }
  EXPECT_EQ(monthly, lines.size());
}

}  // namespace
