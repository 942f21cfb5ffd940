// The web side of the bridge over real HTTP on loopback: the JSON API against
// a crafted data root (every state, a stale display file, a group without a
// folder, names with quotes, angle brackets and bytes that are not UTF-8, a
// day without a log), validated against docs/api-v1.schema.json; the
// conditional answers by ETag and Last-Modified; the live stream; the page's
// own files and headers.
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bridge/web_api.h"
#include "bridge/web_events.h"
#include "bridge/http.h"
#include "bridge/web_http.h"
#include "common/formats/event_journal.h"
#include "common/platform/files.h"
#include "common/formats/language.h"
#include "tests/bridge/bridge_fixture.h"

namespace korval::bridge::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Lowers byte by byte and keeps the length, so an offset found in the lowered text also fits the
// original; HttpReply::Header depends on that. The cast to unsigned char is needed because
// std::tolower is undefined for negative values, which bytes above 0x7F have where char is signed.
std::string Lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Every word that begins with prefix and goes on in [a-z_] (std::regex is
// left out: g++ 12 warns inside it under the sanitizers).
std::vector<std::string> WordsStartingWith(const std::string& text, const std::string& prefix) {
  // Repeats are kept and the order is that of the text. A word stops at the first digit, capital
  // or sign: with the prefix "korval_", the text "korval_load{group" gives "korval_load".
  std::vector<std::string> words;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    size_t end = at + prefix.size();
    while (end < text.size() && (std::islower(static_cast<unsigned char>(text[end])) || text[end] == '_'))
      ++end;
    words.push_back(text.substr(at, end - at));
  }
  return words;
}

// One answer of the bridge, cut up by Split. A reply that never came leaves status 0 and both
// texts empty, so a test that expects a status fails on the number and does not crash.
struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
  std::string Header(const std::string& name) const {
    // The line break in front of the name keeps the search from matching the end of a longer
    // header's name or a word inside a value. Names compare without regard to case, but the value
    // is cut from head itself and keeps its case, which matters for ETags.
    const size_t at = Lower(head).find("\r\n" + Lower(name) + ": ");
    if (at == std::string::npos)
      return {};
    // The 4 stands for the line break before the name and the colon and space after it: "ETag"
    // found at 40 has its value at 40 + 4 + 4 = 48.
    const size_t start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
  }
  // Parses anew at each call and throws if the body is not JSON. The result is a value of its own,
  // so a test that keeps pointers or references into it must first store it in a variable.
  Json Parse() const { return Json::parse(body); }
};

// Cuts at the first blank line and takes all that follows as the body, without looking at
// Content-Length or undoing any transfer coding.
HttpReply Split(const std::string& reply) {
  HttpReply r;
  const size_t end = reply.find("\r\n\r\n");
  // The two extra characters keep the line break of the last header, because Header looks for one
  // after each value.
  r.head = reply.substr(0, end == std::string::npos ? reply.size() : end + 2);
  if (end != std::string::npos)
    r.body = reply.substr(end + 4);
  // The status line begins "HTTP/1.1 200", where the number starts at offset 9; atoi stops at the
  // space behind it.
  if (reply.size() > 12)
    r.status = std::atoi(reply.c_str() + 9);
  return r;
}

// Records of the states, each as a kernel leaves it.
DeviceRecord OnBattery(DateTime now) {
  // Starts from a record that answers normally, so the flag and the missing input voltage are the
  // whole difference from a linked device.
  DeviceRecord r = Answering(now);
  r.OnBattery = 1;
  r.InputVoltage = 0;
  return r;
}

DeviceRecord LinkLost(DateTime now) {
  // Times are counted in days, so 0.01 puts the last reply 864 s, a little over 14 minutes, before
  // now.
  DeviceRecord r = Answering(now - 0.01);
  r.LinkLost = 1;
  return r;
}

// The common ground of the tests that need a bridge: a data root with known contents, a plain HTTP
// client and a lookup in the status document. The expected values in the tests below are those of
// CraftedDataRoot, so a change there must be carried into them.
class WebTest : public BridgeTest {
 protected:
  // Group 7001 fresh: linked, on battery, link lost, never answered, with
  // names that a page must show as text; group 7002 whose kernel stopped;
  // group 7003 listed without a folder.
  void CraftedDataRoot() {
    Settings("");
    Group(7001, {"192.168.1.10", "192.168.1.11", "192.168.1.12", "192.168.1.13"},
          {"UPS \"one\" <b>bold</b>", "Rack \xff\xfe", "", "Never"});
    // Entries left at zero stand for devices that have not answered, which is how the fourth
    // device, "Never", comes to be reported as "no reply".
    std::array<DeviceRecord, kMaxDevices> records{};
    // Two seconds expressed in days; the status test expects lastReplyAgeSeconds to be 2.
    records[0] = Answering(clock.Now() - 2.0 / 86400);
    records[1] = OnBattery(clock.Now());
    records[1].OutputLoad = 255;  // outside its physical range (250 %): unknown
    records[2] = LinkLost(clock.Now());
    Display(7001, records);
    Group(7002, {"10.0.0.1"}, {"Stopped"});
    std::array<DeviceRecord, kMaxDevices> old{};
    // The record itself shows a device that has just answered. What makes 7002 count as stopped is
    // the age of the file alone.
    old[0] = Answering(clock.Now());
    Display(7002, old);
    // This has to follow Display, since writing the file would set its time to the present again.
    // Ten minutes are 600 s, and the health test asks for an age of at least 590.
    fs::last_write_time(GroupFolder(7002) + "DisData.Dat",
                        fs::file_time_type::clock::now() - std::chrono::minutes(10));
    // Adds to the list that is already there, so that 7003 comes third, which the tests rely on
    // when they index groups[2].
    PutBytes(dataRoot + "GroupList.txt", GetBytes(dataRoot + "GroupList.txt") + "7003\r\n");
  }

  HttpReply Get(const std::string& target, const std::string& headers = "",
                const std::string& method = "GET") {
    // The client is handed Pump so that the bridge gets its turns while the client waits; without
    // it nobody would answer.
    TcpClient client(bridge->MetricsPort(), [this] { Pump(); });
    // The blank line that ends the request comes right after headers, so each header passed in
    // must bring its own line break.
    client.Send(method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n");
    // The condition is never met, so reading is not cut short at some part of the answer, and
    // Split gets everything that ReadUntil collected.
    return Split(client.ReadUntil([](const std::string&) { return false; }));
  }

  // Lets the bridge's once-a-second reading go stale.
  void NextSecond() { clock.Advance(1100ms); }

  // Looks for group and address together, since an address alone need not be unique across groups.
  // The pointer leads into status and is good only as long as that document lives; a device that
  // is not found gives nullptr, which the tests that dereference at once do not expect.
  const Json* DeviceIn(const Json& status, int group, const std::string& address) {
    for (const Json& g : status["groups"]) {
      for (const Json& d : g["devices"]) {
        if (d["group"] == group && d["address"] == address)
          return &d;
      }
    }
    return nullptr;
  }
};

TEST_F(WebTest, StatusNamesEachDeviceStateInWordsAndColourByTheSuitesRule) {
  CraftedDataRoot();
  Start();
  const HttpReply reply = Get("/api/v1/status");
  ASSERT_EQ(reply.status, 200) << reply.head;
  EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
  const Json status = reply.Parse();
  // Stops the test here on a wrong count, because the lines below index the groups by position.
  ASSERT_EQ(status["groups"].size(), 3u);

  struct Case {
    int group;
    const char* address;
    const char* state;
    const char* words;
    const char* colour;
    bool values;
  };
  // Two devices share the machine name linkLost but differ in words: one answered once and was
  // lost, the other has no reply on record. Measured values are expected for the two states in
  // which the device is being heard, and null for the rest.
  const Case cases[] = {
      // The machine name beside the words of the suite's vocabulary.
      {7001, "192.168.1.10", "linked", "on utility", "#66bb6a", true},
      {7001, "192.168.1.11", "onBattery", "on battery", "#ffca28", true},
      {7001, "192.168.1.12", "linkLost", "link lost", "#9e9e9e", false},
      {7001, "192.168.1.13", "linkLost", "no reply", "#9e9e9e", false},  // never answered
      {7002, "10.0.0.1", "noData", "no data", "#d0d0d0", false},          // kernel stopped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const Json* d = DeviceIn(status, c.group, c.address);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ((*d)["state"], c.state);
    EXPECT_EQ((*d)["stateText"], c.words);
    EXPECT_EQ((*d)["colour"], c.colour);
    EXPECT_EQ(!(*d)["values"].is_null(), c.values);
  }
  const Json& linked = *DeviceIn(status, 7001, "192.168.1.10");
  EXPECT_EQ(linked["name"], "UPS \"one\" <b>bold</b>");
  EXPECT_EQ(linked["values"]["inputVoltage"], 230);
  EXPECT_EQ(linked["values"]["temperature"], 27);
  // The age comes from the record written 2.0 / 86400 of a day before the clock's time.
  EXPECT_EQ(linked["lastReplyAgeSeconds"], 2);
  EXPECT_EQ(linked["batteryDate"], "2027-01-01");
  EXPECT_EQ(linked["kind"], "agent");
  EXPECT_TRUE((*DeviceIn(status, 7001, "192.168.1.11"))["flags"]["onBattery"]);
  // The raw load of 255 is out of range, so the API must say null and not pass on a false number;
  // the device's other values are still given.
  EXPECT_TRUE((*DeviceIn(status, 7001, "192.168.1.11"))["values"]["load"].is_null());
  // The name holds two bytes that are not UTF-8, 0xFF and 0xFE. Each is replaced by U+FFFD, which
  // is EF BF BD in UTF-8, as JSON could not carry them.
  EXPECT_EQ((*DeviceIn(status, 7001, "192.168.1.11"))["name"], "Rack \xEF\xBF\xBD\xEF\xBF\xBD");
  // A device with an empty name is shown under its address.
  EXPECT_EQ((*DeviceIn(status, 7001, "192.168.1.12"))["name"], "192.168.1.12");
  EXPECT_TRUE((*DeviceIn(status, 7002, "10.0.0.1"))["stale"]);
  EXPECT_EQ(status["groups"][1]["displayFile"], "stale");
  // A listed group without a folder still appears, with an empty device list, so that the gap can
  // be seen by whoever reads the status.
  EXPECT_EQ(status["groups"][2]["group"], 7003);
  EXPECT_EQ(status["groups"][2]["displayFile"], "missing");
  EXPECT_TRUE(status["groups"][2]["devices"].empty());
}

TEST_F(WebTest, AnUnchangedStatusIsNotModifiedByETagAndAChangeIsNot) {
  CraftedDataRoot();
  Start();
  const HttpReply first = Get("/api/v1/status");
  const std::string tag = first.Header("ETag");
  ASSERT_FALSE(tag.empty());
  ASSERT_FALSE(first.Header("Last-Modified").empty());

  // A new reading a second later holds the same devices: the same tag.
  NextSecond();
  // The clock has moved on by 1.1 s and nothing else has changed. A 304 is possible only if the
  // tag leaves out whatever merely moves with time.
  const HttpReply again = Get("/api/v1/status", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(again.Header("ETag"), tag);
  // If-None-Match may carry several tags, and one that fits is enough, wherever it stands in the
  // list.
  EXPECT_EQ(Get("/api/v1/status", "If-None-Match: \"other\", " + tag + "\r\n").status, 304);
  EXPECT_EQ(Get("/api/v1/status", "If-Modified-Since: " + first.Header("Last-Modified") + "\r\n")
                .status,
            304);

  // The fresh array holds one filled record, so the other devices of 7001 fall back to unanswered
  // as well. The test looks at the first one, which goes from linked to on battery.
  std::array<DeviceRecord, kMaxDevices> records{};
  records[0] = OnBattery(clock.Now());
  Display(7001, records);
  // The last reading is kept for a second; without this step the old status could be served and
  // the tag would still match.
  NextSecond();
  const HttpReply changed = Get("/api/v1/status", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.Header("ETag"), tag);
  EXPECT_EQ((*DeviceIn(changed.Parse(), 7001, "192.168.1.10"))["state"], "onBattery");
}

TEST_F(WebTest, HealthIsUnavailableWhileAnyGroupsDisplayFileIsNotFresh) {
  CraftedDataRoot();
  Start();
  // One stale and one missing group are enough for 503, although 7001 is fresh. The body is still
  // full JSON and says which group is at fault.
  HttpReply reply = Get("/api/v1/health");
  EXPECT_EQ(reply.status, 503);
  Json health = reply.Parse();
  EXPECT_FALSE(health["healthy"]);
  EXPECT_TRUE(health["dataRootReadable"]);
  EXPECT_EQ(health["groups"][0]["displayFile"], "fresh");
  EXPECT_EQ(health["groups"][1]["displayFile"], "stale");
  EXPECT_GE(health["groups"][1]["displayAgeSeconds"].get<int>(), 590);
  EXPECT_EQ(health["groups"][2]["displayFile"], "missing");

  // Takes the stale and the missing group off the list. Nothing about 7001 changes, so the turn to
  // 200 shows that health looks at listed groups and not at folders left on disk.
  PutBytes(dataRoot + "GroupList.txt", "7001\r\n");
  NextSecond();
  reply = Get("/api/v1/health");
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.Parse()["healthy"]);
  EXPECT_TRUE(reply.Parse()["traps"].is_null()) << "no trap receiver";

  TrapState traps;
  // The numbers are the group, then received, dropped and polls, as the last check of this test
  // spells out.
  traps.groups = {{7001, 5, 1, 4}};
  traps.unlisted = 2;
  PutBytes(dataRoot + "TrapState.json", EncodeTrapState(traps));
  NextSecond();
  reply = Get("/api/v1/health");
  EXPECT_EQ(reply.status, 200) << "traps do not decide health";
  const Json counts = reply.Parse()["traps"];
  EXPECT_EQ(counts["unlisted"], 2);
  EXPECT_EQ(counts["groups"][0],
            Json({{"group", 7001}, {"received", 5}, {"dropped", 1}, {"polls", 4}}));
}

// Adds one day's log for the first device of 7001 and starts the bridge once all the files are in
// place, so its tests can send requests at once.
class WebHistoryTest : public WebTest {
 protected:
  void SetUp() override {
    CraftedDataRoot();
    // 2025-12-09 is day 46000, the day of the test's clock.
    const std::string month = GroupFolder(7001) + "192.168.1.10/12/";
    fs::create_directories(month);
    // The log's path is made of the device's address, the month and the date. Of the three lines
    // after the heading two are whole, and the tests expect rows to be 2: the cut line is left out
    // and does not spoil the rest.
    PutBytes(month + "20251209.CSV",
             "Time,In V,Out V,In Hz,Load,Charge,Temp\r\n"
             "09:30:00,230,229,50,30,95,27\r\n"
             "09:30:04,0,228,50,31,94,27\r\n"
             "09:30:0");  // cut short by a write in progress
    PutBytes(GroupFolder(7001) + "192.168.1.10/KORVAL.ini", "[Record]\r\nEnable=1\r\n");
    Start();
  }
};

TEST_F(WebHistoryTest, ADayLogComesAsColumnsWithTheTimesOfTheDay) {
  const HttpReply reply = Get("/api/v1/history/7001/192.168.1.10?day=2025-12-09");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json h = reply.Parse();
  EXPECT_EQ(h["log"], "read");
  EXPECT_EQ(h["rows"], 2);
  EXPECT_EQ(h["name"], "UPS \"one\" <b>bold</b>");
  // A measured 0 V stays 0 and does not become null, since on a chart a power cut must look
  // different from a gap.
  EXPECT_EQ(h["columns"]["inputVoltage"], Json::parse("[230, 0]"));
  EXPECT_EQ(h["columns"]["charge"], Json::parse("[95, 94]"));
  ASSERT_EQ(h["columns"]["time"].size(), 2u);
  // The first 19 characters end with the seconds. The UTC offset behind them depends on the time
  // zone of the machine and is left out.
  EXPECT_EQ(h["columns"]["time"][1].get<std::string>().substr(0, 19), "2025-12-09T09:30:04");
  EXPECT_FALSE(reply.Header("Last-Modified").empty());
  EXPECT_EQ(Get("/api/v1/history/7001/192.168.1.10?day=2025-12-09",
                "If-None-Match: " + reply.Header("ETag") + "\r\n")
                .status,
            304);
}

TEST_F(WebHistoryTest, OnlyListedDevicesAndRealDaysAreAnswered) {
  struct Case {
    const char* target;
    int status;
    const char* log;  // for 200
  };
  // A listed device with a real day gives 200 even when there is no log, and log says why. An
  // unlisted device, or a path that tries to climb out of the folder in plain or encoded form,
  // gives 404; a day that cannot exist, such as 30 February, gives 400.
  const Case cases[] = {
      {"/api/v1/history/7001/192.168.1.10?day=2025-12-08", 200, "noFile"},      // logging on
      {"/api/v1/history/7001/192.168.1.11?day=2025-12-09", 200, "loggingOff"},  // no KORVAL.ini
      {"/api/v1/history/7001/192.168.1.99", 404, nullptr},                     // not listed
      {"/api/v1/history/7002/192.168.1.10", 404, nullptr},                     // other group
      {"/api/v1/history/7001/..%2F..%2F7001", 404, nullptr},
      {"/api/v1/history/7001/../192.168.1.10", 404, nullptr},
      {"/api/v1/history/7001", 404, nullptr},
      {"/api/v1/history/7001/192.168.1.10?day=2025-02-30", 400, nullptr},
      {"/api/v1/history/7001/192.168.1.10?day=yesterday", 400, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply reply = Get(c.target);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // A case without a log value is a refusal, and a refusal must also be JSON, with an error
    // member.
    if (c.log != nullptr)
      EXPECT_EQ(reply.Parse()["log"], c.log);
    else
      EXPECT_TRUE(reply.Parse().contains("error"));
  }
}

// A stream client: reads what the bridge sends while the test drives its timers.
class StreamClient {
 public:
  // The callback runs the bridge for 2 ms at a time while the client waits. It holds the bridge by
  // reference, so the bridge must outlive the client.
  StreamClient(WebTest& test, KORVALbridge& bridge)
      : client_(bridge.MetricsPort(), [&bridge] { bridge.RunFor(2ms); }) {
    client_.Send("GET /api/v1/stream HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n");
    (void)test;
  }
  // Everything up to and with the next message of that event name.
  std::string Next(const std::string& event) {
    // Waits for the event's name and then for the blank line after it, so that the data line is
    // complete before DataOf cuts it out. Other events may stand in front of the one asked for.
    const std::string mark = "event: " + event + "\n";
    const std::string text = client_.ReadUntil([&](const std::string& r) {
      const size_t at = r.find(mark);
      return at != std::string::npos && r.find("\n\n", at) != std::string::npos;
    });
    return text;
  }
  bool ClosedByPeer() { return client_.ClosedByPeer(); }

 private:
  TcpClient client_;
};

// Gives the data of the first message with that event name, provided that it directly follows the
// event line and fits on one line. With no such message the result is empty, and Json::parse then
// throws.
std::string DataOf(const std::string& messages, const std::string& event) {
  const size_t at = messages.find("event: " + event + "\ndata: ");
  if (at == std::string::npos)
    return {};
  // The 14 characters besides the name are "event: " with 7 and the line break with "data: " with
  // 7.
  const size_t start = at + event.size() + 14;
  return messages.substr(start, messages.find('\n', start) - start);
}

TEST_F(WebTest, TheStreamTellsEachDeviceChangeAfterTheDisplayFileIsRewritten) {
  CraftedDataRoot();
  Start();
  StreamClient stream(*this, *bridge);
  // The first read brings the HTTP headers and the full status together, so a page can draw itself
  // from the stream without a request of its own.
  const std::string opening = stream.Next("status");
  EXPECT_NE(opening.find("Content-Type: text/event-stream"), std::string::npos) << opening;
  EXPECT_NE(opening.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_EQ(Json::parse(DataOf(opening, "status"))["groups"].size(), 3u);
  EXPECT_EQ(bridge->OpenStreams(), 1u);

  // Nothing changed: within the reading interval nothing is sent.
  clock.Advance(300ms);
  bridge->StreamTimer();
  std::array<DeviceRecord, kMaxDevices> records{};
  // Made anew against the moved clock, so the reply is again 2 s old and this device looks the
  // same as before. The third and fourth keep their states too, which leaves the second as the
  // only change.
  records[0] = Answering(clock.Now() - 2.0 / 86400);
  records[1] = Answering(clock.Now());  // back on utility power
  records[2] = LinkLost(clock.Now());
  Display(7001, records);
  clock.Advance(300ms);
  bridge->StreamTimer();
  const std::string change = stream.Next("device");
  const Json device = Json::parse(DataOf(change, "device"));
  EXPECT_EQ(device["address"], "192.168.1.11");
  EXPECT_EQ(device["state"], "linked");
  // Only the device that changed: the others are not repeated.
  EXPECT_EQ(change.find("192.168.1.10"), std::string::npos);

  // Nothing has changed on disk, so what arrives after 15 s of silence is the sign of life alone.
  clock.Advance(15s);
  bridge->StreamTimer();
  EXPECT_TRUE(Json::parse(DataOf(stream.Next("heartbeat"), "heartbeat")).contains("time"));

  // A group removed changes the shape: everything again, in one message.
  PutBytes(dataRoot + "GroupList.txt", "7001\r\n");
  clock.Advance(300ms);
  bridge->StreamTimer();
  EXPECT_EQ(Json::parse(DataOf(stream.Next("status"), "status"))["groups"].size(), 1u);
}

// A stream's heartbeats keep no place for ever: it ends after ten minutes
// (the browser opens it anew), while a silent NUT client goes after 60 s,
// whatever the data root's settings ask for.
TEST_F(WebTest, AStreamEndsAfterTenMinutesAndASilentClientAfterAMinute) {
  CraftedDataRoot();
  // Asks for an idle limit of a whole day. The silent client is still expected to go in the first
  // round, after 61 s, so the setting cannot stretch the limit that far.
  PutBytes(dataRoot + "KORVALManager.ini",
           GetBytes(dataRoot + "KORVALManager.ini") + "IdleTimeout=86400\r\n");
  Start();
  StreamClient stream(*this, *bridge);
  stream.Next("status");
  TcpClient silent(bridge->NutPort(), [this] { Pump(); });
  // The client must be connected before the clock jumps, otherwise its idle time would not cover
  // the first 61 s.
  silent.ReadFor(50ms);  // taken in by the bridge
  // Nine steps of 61 s make 549 s, still below the ten minutes; the tenth, after the loop, makes
  // 610 s and ends the stream. Each step is also longer than the minute allowed to the silent
  // client, so that one goes in the first round.
  for (int minute = 1; minute <= 9; ++minute) {
    clock.Advance(61s);
    bridge->StreamTimer();
    bridge->Timer1Timer();
    EXPECT_NE(stream.Next("heartbeat"), "") << minute;
    if (minute == 1) {
      EXPECT_TRUE(silent.ClosedByPeer());
      EXPECT_EQ(bridge->Counters().droppedIdle, 1u);
    }
  }
  EXPECT_EQ(bridge->OpenStreams(), 1u);
  clock.Advance(61s);
  bridge->StreamTimer();
  bridge->Timer1Timer();
  EXPECT_TRUE(stream.ClosedByPeer());
  EXPECT_EQ(bridge->OpenStreams(), 0u);
  EXPECT_EQ(bridge->Counters().droppedIdle, 1u);  // a stream that ended was not dropped
}

// Guards the memory of the bridge: data for a client that does not read piles up on the bridge's
// side, and past a limit the client is cut off while the others are still served.
TEST_F(WebTest, AStreamClientThatLetsTooMuchWaitUnsentIsDropped) {
  Settings("");
  std::vector<std::string> addresses;
  // Many devices make each round's messages large, so the backlog grows fast.
  for (int i = 1; i <= 64; ++i)
    addresses.push_back("10.1.0." + std::to_string(i));
  Group(7001, addresses, {});
  Start();
  // A client that never reads, with a small receive buffer.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Set before connect, since the receive window is settled when the connection opens. The smaller
  // this buffer, the sooner unread data stays with the bridge and does not vanish into the
  // client's socket.
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(bridge->MetricsPort());
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request = "GET /api/v1/stream HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // Runs the bridge until it has taken the request in, at most 50 times, so that a failure ends in
  // the assertion below and not in an endless loop.
  for (int i = 0; i < 50 && bridge->OpenStreams() == 0; ++i)
    Pump();
  ASSERT_EQ(bridge->OpenStreams(), 1u);

  // Every device changes in every round, until the backlog passes its limit.
  for (int round = 0; round < 2000 && bridge->OpenStreams() == 1; ++round) {
    std::array<DeviceRecord, kMaxDevices> records{};
    for (auto& r : records) {
      r = Answering(clock.Now());
      // The load differs from the round before, so each device counts as changed. The remainder
      // keeps it between 0 and 99, inside the physical range; a value out of range would be
      // reported as null each time and show no change.
      r.OutputLoad = static_cast<uint8_t>(round % 100);
    }
    Display(7001, records);
    clock.Advance(300ms);
    bridge->StreamTimer();
    Pump();
  }
  EXPECT_EQ(bridge->OpenStreams(), 0u);
  // Tells this ending from the ten-minute one, since 2000 rounds of 300 ms add up to 600 s and a
  // stream could also be gone for that reason.
  EXPECT_EQ(bridge->Counters().droppedSlow, 1u);
  close(fd);
  // The others go on being served.
  EXPECT_EQ(Get("/api/v1/health").status, 200);
}

TEST_F(WebTest, ThePageAndItsFilesComeWithAPolicyThatForbidsInlineScript) {
  Settings("");
  // Built by hand and not through Start, because the page's files have to be handed over between
  // construction and FormCreate. Two tiny files stand in for the real page, so the test does not
  // depend on its contents.
  bridge = std::make_unique<KORVALbridge>(
      clock, dataRoot, key, [this](std::string_view m) { reports.emplace_back(m); });
  WebFiles files;
  files.Add({"/", "text/html; charset=utf-8", "<!DOCTYPE html><title>x</title>", ""});
  files.Add({"/app.js", "text/javascript; charset=utf-8", "'use strict';", ""});
  bridge->ServeWeb({dataRoot, ",", WebTexts(), std::move(files)});
  bridge->UseSystemSettings(SystemSettingsPath(), getuid());
  ASSERT_TRUE(bridge->FormCreate());

  const HttpReply page = Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  // Scripts may come from the bridge's own address alone, inline ones are not allowed, and no
  // other page may put this one in a frame. A device name that slipped through as markup would
  // then still not run.
  const std::string policy = page.Header("Content-Security-Policy");
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(page.Header("X-Content-Type-Options"), "nosniff");
  // The inner request fetches the tag and the outer one sends it back, so static files get the
  // same conditional answers as the API.
  EXPECT_EQ(Get("/app.js", "If-None-Match: " + Get("/app.js").Header("ETag") + "\r\n").status,
            304);

  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // Files are found by their exact registered path: "/" works but "/index.html" does not, and
  // paths with dot segments are refused. A known path with the wrong method gives 405, which tells
  // the caller that the path exists.
  const Case cases[] = {
      {"GET", "/index.html", 404},       {"GET", "/../web/app.js", 404},
      {"GET", "/api/v1/nothing", 404},   {"POST", "/api/v1/status", 405},
      {"DELETE", "/", 405},              {"HEAD", "/api/v1/status", 200},
      {"GET", "/api/v1/status/../../metrics", 404},
      {"GET", "/metrics", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(Get(c.target, "", c.method).status, c.status);
  }
  // HEAD has the status of GET but must not send a body.
  EXPECT_TRUE(Get("/api/v1/status", "", "HEAD").body.empty());
}

TEST_F(WebTest, AClientOutsideTheAllowedNetworksGetsNeitherThePageNorTheApi) {
  Settings("AllowedClients=127.0.0.1\r\n");
  Start();
  TcpClient stranger(bridge->MetricsPort(), [this] { Pump(); }, "127.0.0.2");
  stranger.Send("GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n");
  // The connection is closed without a single byte, not even an HTTP error.
  EXPECT_EQ(stranger.ReadUntil([](const std::string&) { return false; }), "");
  EXPECT_TRUE(stranger.closed());
  EXPECT_EQ(Get("/api/v1/status").status, 200);  // from 127.0.0.1
}

TEST_F(WebTest, EveryAnswerFollowsTheSchemaInTheRepository) {
  if (std::system("/usr/bin/python3 -c 'import jsonschema' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-jsonschema for /usr/bin/python3 is not installed (scripts/setup.sh)";
  CraftedDataRoot();
  const std::string month = GroupFolder(7001) + "192.168.1.10/12/";
  fs::create_directories(month);
  PutBytes(month + "20251209.CSV", "Time,a,b,c,d,e,f\r\n09:30:00,230,229,50,30,95,27\r\n");
  Start();
  StreamClient stream(*this, *bridge);
  const std::string opening = stream.Next("status");
  clock.Advance(15s);
  bridge->StreamTimer();
  const std::string heartbeat = stream.Next("heartbeat");
  // Taken before TrapState.json exists, so that the schema is tried with traps as null here and
  // with counts further down.
  const std::string healthWithoutTraps = Get("/api/v1/health").body;
  TrapState traps;
  traps.groups = {{7001, 5, 1, 4}};
  PutBytes(dataRoot + "TrapState.json", EncodeTrapState(traps));
  NextSecond();

  // Each pair is the kind of document, passed on to the validator, and its text. The status from
  // the API and the one from the stream must meet the same definition, and limit=0 is there to
  // provoke an error answer.
  const std::vector<std::pair<std::string, std::string>> documents = {
      {"health", healthWithoutTraps},
      {"status", Get("/api/v1/status").body},
      {"status", DataOf(opening, "status")},
      {"heartbeat", DataOf(heartbeat, "heartbeat")},
      {"health", Get("/api/v1/health").body},
      {"history", Get("/api/v1/history/7001/192.168.1.10?day=2025-12-09").body},
      {"history", Get("/api/v1/history/7001/192.168.1.13").body},
      {"events", Get("/api/v1/events?group=7001&limit=5").body},
      {"texts", Get("/api/v1/texts").body},
      {"error", Get("/api/v1/events?limit=0").body},
  };
  for (size_t i = 0; i < documents.size(); ++i) {
    // Numbered by position because kinds occur more than once and a file named by kind would be
    // overwritten.
    const std::string file = temp.path() + "doc" + std::to_string(i) + ".json";
    PutBytes(file, documents[i].second);
    const std::string command = "/usr/bin/python3 " KORVAL_SOURCE_DIR
                                "/tests/bridge/validate_api.py " KORVAL_SOURCE_DIR
                                "/docs/api-v1.schema.json " +
                                documents[i].first + " " + file;
    EXPECT_EQ(std::system(command.c_str()), 0) << documents[i].first << ": " << documents[i].second;
  }
}

TEST_F(WebTest, EventsComeNewestFirstFilteredAndLiveOnTheStream) {
  CraftedDataRoot();
  // Three events of 2025-12-09 (day 46000) and one of the day before.
  struct Event {
    double when;
    uint16_t group;
    int device;
    const char* address;
    int code;
  };
  // The fraction is the time of day: 45999.9 is 21:36 on the day before, and 46000.3 is 07:12. The
  // records are written in order of time, so the answers must come back reversed.
  const Event events[] = {
      {45999.9, 7001, 1, "192.168.1.10", 3},
      {46000.1, 7001, 2, "192.168.1.11", 3},
      {46000.2, 7002, 1, "10.0.0.1", 1},
      {46000.3, 7001, 2, "192.168.1.11", 4},
  };
  for (const Event& e : events) {
    ASSERT_TRUE(AppendJournalRecord(
        dataRoot, MakeJournalRecord(e.when, e.group, e.device, e.address, "UPS <\"x\">", e.code,
                                    "text " + std::to_string(e.code))));
  }
  Start();
  struct Case {
    const char* query;
    std::vector<int> codes;  // newest first
  };
  // Code 3 occurs twice, on different devices and days, which lets the device and since filters
  // show which one they keep. A group without events gives 200 with an empty list and not an
  // error.
  const Case cases[] = {
      {"", {4, 1, 3, 3}},
      {"?limit=2", {4, 1}},
      {"?group=7001", {4, 3, 3}},
      {"?group=7001&device=2", {4, 3}},
      {"?device=192.168.1.10", {3}},
      {"?since=2025-12-09", {4, 1, 3}},
      {"?group=7003", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const HttpReply reply = Get(std::string("/api/v1/events") + c.query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::vector<int> codes;
    const Json body = reply.Parse();
    for (const Json& e : body["events"])
      codes.push_back(e["code"]);
    EXPECT_EQ(codes, c.codes) << reply.body;
  }
  const Json newest = Get("/api/v1/events?limit=1").Parse()["events"][0];
  EXPECT_EQ(newest["name"], "UPS <\"x\">");
  // Compared down to the minute; the seconds and the offset of the local zone are left out.
  EXPECT_EQ(newest["time"].get<std::string>().substr(0, 16), "2025-12-09T07:12");
  // A device number means nothing without its group, so this is refused, while an address in the
  // same place was accepted above.
  EXPECT_EQ(Get("/api/v1/events?device=3").status, 400);

  // A page on the stream gets each event recorded after it began to listen.
  StreamClient stream(*this, *bridge);
  // The stream must be open before the record is appended, since events from before that are not
  // sent.
  stream.Next("status");
  ASSERT_TRUE(AppendJournalRecord(
      dataRoot, MakeJournalRecord(clock.Now(), 7001, 1, "192.168.1.10", "one", 6, "battery low")));
  clock.Advance(300ms);
  bridge->StreamTimer();
  // DataOf takes the first journal message, so code 6 here also shows that the four older events
  // were not repeated.
  const Json live = Json::parse(DataOf(stream.Next("journal"), "journal"));
  EXPECT_EQ(live["code"], 6);
  EXPECT_EQ(live["text"], "battery low");
}

// ---- the pieces, without a bridge ----

TEST(WebTimes, Rfc3339AndTheQueryTimesReadBack) {
  // The expected texts depend on the zone, so it is fixed here; tzset makes the C library take up
  // the new value.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // 2026-12-19 09:30 in winter (+01:00) and 2026-07-01 12:00 in summer (+02:00).
  EXPECT_EQ(Rfc3339(DayNumber(2026, 12, 19) + 9.5 / 24), "2026-12-19T09:30:00+01:00");
  EXPECT_EQ(Rfc3339(DayNumber(2026, 7, 1) + 0.5), "2026-07-01T12:00:00+02:00");
  struct Case {
    const char* text;
    std::optional<int64_t> epoch;
  };
  // Four spellings of one instant give the same number. The bare date is local midnight, 9.5 hours
  // or 34200 s earlier. Fractions of a second are dropped, and an offset without its colon is
  // refused.
  const Case cases[] = {
      {"2026-12-19T08:30:00Z", 1797669000},
      {"2026-12-19T09:30:00+01:00", 1797669000},
      {"2026-12-19T09:30:00.250+01:00", 1797669000},
      {"2026-12-19T09:30:00", 1797669000},  // local
      {"2026-12-19", 1797634800},           // local midnight
      {"2026-02-30", std::nullopt},
      {"2026-12-19T25:00:00Z", std::nullopt},
      {"2026-12-19T09:30:00+0100", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseSince(c.text), c.epoch);
  }
  // The variable belongs to the whole process, so it is taken away again and later tests do not
  // run on Berlin time.
  unsetenv("TZ");
  tzset();
}

TEST(WebHttp, DatesAndValidatorsRead) {
  const auto when = std::chrono::system_clock::from_time_t(1797669000);
  EXPECT_EQ(HttpDate(when), "Sat, 19 Dec 2026 08:30:00 GMT");
  EXPECT_EQ(ParseHttpDate("Sat, 19 Dec 2026 08:30:00 GMT"), when);
  // Of the date forms that HTTP knows, the older one with the full weekday is not read. The result
  // is nullopt, and a condition with such a date counts as not given.
  EXPECT_EQ(ParseHttpDate("Saturday, 19-Dec-26 08:30:00 GMT"), std::nullopt);

  ApiReply reply;
  reply.etag = "W/\"abc\"";
  // HTTP dates have whole seconds. With 700 ms on the file's time, the header for 08:30:00 must
  // still count as up to date, or a client that echoes Last-Modified would get the full body each
  // time.
  reply.lastModified = when + std::chrono::milliseconds(700);
  struct Case {
    const char* header;
    const char* value;
    bool notModified;
  };
  // An unreadable date leads to a full answer, which costs some traffic but cannot leave the
  // client with old data.
  const Case cases[] = {
      {"If-None-Match", "\"abc\"", true},  // weak comparison
      {"If-None-Match", "W/\"x\", W/\"abc\"", true},
      {"If-None-Match", "*", true},
      {"If-None-Match", "\"abd\"", false},
      {"If-Modified-Since", "Sat, 19 Dec 2026 08:30:00 GMT", true},  // same second
      {"If-Modified-Since", "Sat, 19 Dec 2026 08:29:59 GMT", false},
      {"If-Modified-Since", "yesterday", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + ": " + c.value);
    const auto request = ParseHttpRequest(std::string("GET /api/v1/status HTTP/1.1\r\n") +
                                          c.header + ": " + c.value + "\r\n\r\n");
    ASSERT_TRUE(request);
    EXPECT_EQ(NotModified(*request, reply), c.notModified);
  }
}

TEST(WebEvents, QueriesReadOrSayWhatIsWrong) {
  struct Case {
    const char* query;
    bool ok;
  };
  // A group must be from 1 to 65535 and a limit from 1 to 1000. A device is either a number
  // together with a group or an IPv4 address; host names are refused.
  const Case cases[] = {
      {"", true},
      {"group=7001&device=3&limit=1000&since=2026-12-01", true},
      {"device=3", false},  // a number without its group
      {"device=192.168.1.10", true},
      {"group=0", false},
      {"group=70000", false},
      {"device=65", false},
      {"device=host.example", false},
      {"limit=0", false},
      {"limit=1001", false},
      {"limit=-1", false},
      {"since=12/01/2026", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::string error;
    HttpRequest request;
    request.query = c.query;
    EXPECT_EQ(ParseEventQuery(request, error).has_value(), c.ok);
    // The error text is filled exactly when the query is refused, so a caller can show it without
    // a case of its own for an empty reason.
    EXPECT_EQ(error.empty(), c.ok);
  }
  std::string error;
  HttpRequest request;
  request.query = "device=192.168.1.10&limit=7";
  const auto q = ParseEventQuery(request, error);
  EXPECT_EQ(q->address, "192.168.1.10");
  EXPECT_EQ(q->limit, 7u);
}

// Every shipped language file gives every text of the page, with the
// place-holders of the English one.
TEST(ShippedWebTexts, EveryLanguageHasEveryKeyOfThePage) {
  const LanguageFile english = LanguageFile::Load(KORVAL_SOURCE_DIR "/lang/English.txt");
  // The keys are taken from what the page is really sent, so a text added to the page is checked
  // here without a change to this test.
  const Json keys = Json::parse(WebTexts(english, "English").Json())["texts"];
  for (const char* name : {"English", "Russian", "Chinese", "Chinese_s"}) {
    SCOPED_TRACE(name);
    const LanguageFile file =
        LanguageFile::Load(std::string(KORVAL_SOURCE_DIR "/lang/") + name + ".txt");
    ASSERT_TRUE(file.loaded());
    for (const auto& [key, text] : keys.items()) {
      SCOPED_TRACE(key);
      // English is in the list too, so a key that the code knows but no file gives is caught there
      // as well.
      EXPECT_TRUE(file.Has(key));
      const std::string value = file.Get(key);
      for (const char* holder : {"%1", "%2"}) {
        // Compares presence both ways: a translation that lost %1 fails, and so does one that has
        // a %2 which the English text lacks.
        EXPECT_EQ(value.find(holder) != std::string::npos,
                  text.get<std::string>().find(holder) != std::string::npos);
      }
    }
  }
}

// The Grafana dashboard in docs/: valid JSON, and every metric that one of
// its queries names is one that /metrics serves.
TEST_F(WebTest, TheGrafanaDashboardQueriesOnlyMetricsThatTheBridgeServes) {
  const auto text = files::ReadFile(KORVAL_SOURCE_DIR "/docs/grafana-dashboard.json");
  ASSERT_TRUE(text);
  Json dashboard;
  ASSERT_NO_THROW(dashboard = Json::parse(*text));
  std::vector<std::string> expressions;
  for (const Json& panel : dashboard["panels"]) {
    // The element is const, so reading a key cannot add it; each panel is expected to have
    // targets, and each target an expr.
    for (const Json& target : panel["targets"])
      expressions.push_back(target["expr"]);
  }
  // Without queries the loops below would check nothing and the test would pass for no reason.
  ASSERT_FALSE(expressions.empty());

  CraftedDataRoot();
  Start();
  const std::string metrics = Metrics();
  size_t checked = 0;
  for (const std::string& expression : expressions) {
    for (const std::string& name : WordsStartingWith(expression, "korval_")) {
      // A sample line of that name, with labels or without.
      const bool served = metrics.find("\n" + name + "{") != std::string::npos ||
                          metrics.find("\n" + name + " ") != std::string::npos;
      EXPECT_TRUE(served) << name << " in " << expression;
      ++checked;
    }
  }
  // A floor for the number of names checked, so the test cannot pass because the search found
  // none. It is a total over all queries, not a count for each.
  EXPECT_GE(checked, expressions.size());
}

// The page's own files: no inline script or style anywhere, names only ever
// set as text.
TEST(ShippedWebPage, NoInlineScriptAndNamesOnlyAsText) {
  const auto html = files::ReadFile(KORVAL_SOURCE_DIR "/bridge/web/index.html");
  const auto script = files::ReadFile(KORVAL_SOURCE_DIR "/bridge/web/app.js");
  ASSERT_TRUE(html && script);
  // Tags and attributes in HTML may be written in either case, so the page is lowered before the
  // search. The script is left as it is, because names in JavaScript depend on case.
  const std::string page = Lower(*html);
  for (size_t at = page.find("<script"); at != std::string::npos;
       at = page.find("<script", at + 1)) {
    // The text from "<script" to its closing bracket must hold a source that begins with a slash,
    // which means a path on the bridge itself.
    const std::string tag = page.substr(at, page.find('>', at) - at);
    EXPECT_NE(tag.find(" src=\"/"), std::string::npos) << "inline script: " << tag;
  }
  for (const std::string& attribute : WordsStartingWith(page, " on"))
    EXPECT_NE(page[page.find(attribute) + attribute.size()], '=') << attribute;
  EXPECT_EQ(page.find(" style="), std::string::npos);
  EXPECT_EQ(page.find("//"), std::string::npos) << "no file from elsewhere";
  // Each of these turns text into markup or code. The search covers the whole script, comments
  // included, so even a mention of one fails the test.
  for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                           "eval(", "new Function"}) {
    EXPECT_EQ(script->find(sink), std::string::npos) << sink;
  }
}

}  // namespace
}  // namespace korval::bridge::testing
