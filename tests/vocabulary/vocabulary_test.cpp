// One device reads the same words wherever it is shown: korvalctl's table and
// JSON, the bridge's API (whose texts the web page shows), the display
// program's live view and the tray manager's summary, each read from the same
// display file through its own program's library.
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "bridge/devices.h"
#include "bridge/web_api.h"
#include "common/formats/language.h"
#include "display/live_view.h"
#include "tests/korvalctl/ctl_fixture.h"
#include "tray/device_states.h"

namespace korval::testing {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

// Writes one display file with a device for each row of a case table, lets each reader turn it
// into words, and compares the results by index. The base record made here is a healthy device,
// and each case changes it into one state. The position in the table ties together the record, its
// address, its API object, its display row and its line of terminal output, so all of them must
// keep the same order. The first test compares with the English words, the second with the
// language file's text under the row's key.
DeviceRecord Answering(double lastReply) {
  DeviceRecord r;
  r.DeviceKind = kKindVantrox;
  r.InputVoltage = 230;
  r.OutputVoltage = 229;
  r.OutputLoad = 35;
  r.BatteryCapacity = 100;
  // 1797 seconds are 29 minutes and 57 seconds. The tests expect "0:29", so the odd seconds must
  // be dropped, not rounded up.
  r.RuntimeRemaining = 1797;
  r.LastReply = lastReply;
  return r;
}

// The change is a plain function pointer, so the lambdas in the table can capture nothing and work
// only on the record they are given.
struct Case {
  const char* what;
  void (*change)(DeviceRecord&);
  const char* words;  // in English
  const char* key;    // of the words in the language files
};

// Some rows set two flags to pin down which one wins: battery low goes before on battery, and so
// does fault. The last row replaces the whole record, last reply included, so nothing of the
// healthy device remains.
const Case kCases[] = {
    {"on utility", [](DeviceRecord&) {}, "on utility", "Dsp30"},
    {"on battery", [](DeviceRecord& r) { r.OnBattery = 1; }, "on battery", "Dsp31"},
    {"battery low", [](DeviceRecord& r) { r.OnBattery = r.BatteryLow = 1; }, "battery low", "Dsp32"},
    {"fault", [](DeviceRecord& r) { r.UpsFault = r.OnBattery = 1; }, "fault", "Dsp33"},
    {"bypass", [](DeviceRecord& r) { r.OutputMode = 1; }, "bypass", "Dsp34"},
    {"output off", [](DeviceRecord& r) { r.OutputOff = 1; }, "output off", "Dsp36"},
    {"link lost", [](DeviceRecord& r) { r.LinkLost = 1; }, "link lost", "Dsp35"},
    {"never answered", [](DeviceRecord& r) { r = DeviceRecord{}; }, "no reply", "Dsp39"},
};

class VocabularyTest : public ctl::testing::CtlTest {
 protected:
  // Writes everything the readers need before a test body runs. Record i belongs to line i of the
  // address list, which is why one loop builds both.
  void SetUp() override {
    folder_ = Group();
    PutBytes(root_ + "GroupList.txt", "7001\r\n");
    std::string addresses;
    std::array<DeviceRecord, kMaxDevices> records{};
    for (size_t i = 0; i < std::size(kCases); ++i) {
      addresses_.push_back("127.0.4." + std::to_string(i + 1));
      addresses += addresses_.back() + "\r\n";
      // Times count in days, so 1.0 / 86400 puts the last reply one second back. The case's change
      // must follow this line, or the base record would overwrite it.
      records[i] = Answering(clock_.Now() - 1.0 / 86400);
      kCases[i].change(records[i]);
    }
    PutBytes(folder_ + "IPList.txt", addresses);
    PutBytes(folder_ + "UPSNameList.txt", addresses);
    const auto image = EncodeDisplayFile(records);
    PutBytes(folder_ + "DisData.Dat", std::string(image.begin(), image.end()));
  }

  // The bridge's API: each device as /api/v1/status gives it.
  std::vector<Json> ApiDevices(const bridge::WebTexts& texts) {
    const bridge::DeviceView view = bridge::ReadDevices(root_, std::chrono::system_clock::now());
    std::vector<Json> devices;
    for (const bridge::UpsDevice& d : view.devices)
      devices.push_back(Json::parse(bridge::DeviceJson(d, texts, clock_.Now())));
    return devices;
  }

  // The display program's live view of the group.
  std::vector<display::DeviceRow> DisplayRows(const display::DisplayTexts& texts) {
    const DisplayFile file = ReadDisplayFile(folder_, std::chrono::system_clock::now());
    // The watch is new for each call, so nothing observed in an earlier call can affect the rows.
    GroupWatch watch;
    watch.Observe(file, addresses_.size(), clock_.Monotonic(), std::chrono::system_clock::now());
    return display::BuildRows(addresses_, addresses_, file, watch, clock_.Monotonic(),
                              DefaultMaxAge(addresses_.size()), clock_.Now(), texts);
  }

  std::string folder_;
  std::vector<std::string> addresses_;
};

TEST_F(VocabularyTest, OneDeviceReadsTheSameWordsInEveryProgram) {
  const ctl::testing::Result table = Ctl({"status"});
  const ctl::testing::Result status = Ctl({"status", "--json"});
  ASSERT_EQ(status.code, 0) << status.err;
  const Json ctlDevices = Json::parse(status.out)["groups"][0]["devices"];
  const std::vector<Json> api = ApiDevices(bridge::WebTexts());
  const std::vector<display::DeviceRow> rows = DisplayRows(display::DisplayTexts());
  // The sizes are asserted, not just expected, because the loop below uses one index for all three
  // lists.
  ASSERT_EQ(ctlDevices.size(), std::size(kCases));
  ASSERT_EQ(api.size(), std::size(kCases));
  ASSERT_EQ(rows.size(), std::size(kCases));
  std::istringstream lines(table.out);
  std::string line;
  std::getline(lines, line);  // the heading
  std::getline(lines, line);  // the titles
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].what);
    std::getline(lines, line);
    EXPECT_EQ(ctlDevices[i]["stateText"], kCases[i].words);
    // The blanks on both sides keep the words from matching when they are run together with other
    // letters.
    EXPECT_THAT(line, HasSubstr(std::string(" ") + kCases[i].words + " "));
    EXPECT_EQ(api[i]["stateText"], kCases[i].words);
    EXPECT_EQ(rows[i].stateText.toStdString(), kCases[i].words);
    // The kind, and the run time as h:mm wherever values are shown.
    EXPECT_EQ(ctlDevices[i]["kindText"], api[i]["kindText"]);
    EXPECT_EQ(rows[i].kind.toStdString(), api[i]["kindText"]);
    // A device without values has null here and no run time to compare, so the four checks are
    // left out for it.
    if (!api[i]["values"].is_null()) {
      EXPECT_EQ(api[i]["values"]["runtimeText"], "0:29");
      EXPECT_EQ(ctlDevices[i]["runTimeText"], "0:29");
      EXPECT_EQ(rows[i].values[4].toStdString(), "0:29");
      EXPECT_THAT(line, HasSubstr(" 0:29 "));
    }
  }
  EXPECT_EQ(api[0]["kindText"], "SNMP vantrox");

  // The tray manager names the state of a group that is all well.
  PutBytes(folder_ + "IPList.txt", addresses_[0] + "\r\n");
  // The address list now holds only its first line, the device on utility, so the expected summary
  // is "1 device on utility" although the display file still has the other records.
  tray::DeviceWatch tray;
  const tray::DeviceStates states =
      tray.Read(root_, clock_.Monotonic(), std::chrono::system_clock::now());
  EXPECT_EQ(states.Summary(), "1 device " + ctlDevices[0]["stateText"].get<std::string>());
}

TEST_F(VocabularyTest, TheDisplayAndTheWebPageSpeakTheChosenLanguageAlike) {
  for (const char* language : {"Russian", "Chinese", "Chinese_s"}) {
    SCOPED_TRACE(language);
    const LanguageFile file =
        LanguageFile::Load(std::string(KORVAL_BIN_DIR) + "/" + language + ".txt");
    ASSERT_TRUE(file.loaded());
    const std::vector<Json> api = ApiDevices(bridge::WebTexts(file, language));
    const std::vector<display::DeviceRow> rows = DisplayRows(display::DisplayTexts(file));
    ASSERT_EQ(api.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(kCases[i].what);
      // The expected text is looked up in the language file itself, so rewording a translation
      // needs no change here, while a program that takes its text from a different entry is
      // noticed.
      EXPECT_EQ(api[i]["stateText"], file.Get(kCases[i].key));
      EXPECT_EQ(rows[i].stateText.toStdString(), file.Get(kCases[i].key));
      EXPECT_EQ(rows[i].kind.toStdString(), api[i]["kindText"]);
    }
    // Under a minute the run time is the language's seconds.
    const std::string seconds = RuntimeText(45, [&file](const char* key) { return file.Get(key); });
    // The entry must contain "%1", whose two characters give way to 45. Without it find returns
    // npos and replace throws.
    EXPECT_EQ(seconds, file.Get("Dsp44").replace(file.Get("Dsp44").find("%1"), 2, "45"));
  }
}

}  // namespace
}  // namespace korval::testing
