// What scripts rely on: each listing verb's JSON against its schema in
// docs/korvalctl.schema.json, the meaning of the exit statuses across the
// verbs, and every help text and default table within 80 terminal columns.
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>

#include "common/formats/event_journal.h"
#include "common/formats/mail_handover.h"
#include "common/model/operator_text.h"
#include "tests/korvalctl/ctl_fixture.h"

namespace korval::ctl::testing {
namespace {

using ::testing::HasSubstr;

// Runs korvalctl verbs against one prepared data root and checks what a script sees: JSON
// documents, exit statuses, messages and line widths. SetUp fills the root with extreme and
// hostile data, and Ctl returns the code and both output streams of one run. JSON goes through
// files to an external Python validator, the status table compares the data files before and after
// each command, and the width test measures terminal columns. Lines serves the tests that look at
// output line by line; it drops the newlines, and empty text gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// A data root with something in every file the listing verbs read: two
// groups (one without a kernel), names that are long, wide or hostile,
// every state of a device, a journal, the service's mail state.
class ScriptingTest : public CtlTest {
 protected:
  void SetUp() override {
    folder_ = Group();
    // Replaces the group list with two groups, one of them indented, and a line that is no number,
    // so the listing verbs have to cope with all three.
    PutBytes(root_ + "GroupList.txt", "7001\r\n 7002\r\nnot a number\r\n");
    Group("7002");
    // Lines pair with display records by position: the first address belongs to records[0], the
    // fourth to records[3]. The last line is no address at all, and it is long enough to strain
    // the table.
    PutBytes(folder_ + "IPList.txt",
             "192.168.100.200\r\n192.168.100.201\r\n127.0.3.3\r\n127.0.3.4\r\n127.0.3.5\r\n"
             "not an address but a very long line that someone typed in\r\n");
    // Three names for six lines: one wider than the whole 80 columns, one in Chinese at two
    // columns a character, and one with a terminal escape and a byte that is not UTF-8. The
    // remaining devices have no name line.
    PutBytes(folder_ + "UPSNameList.txt",
             std::string(90, 'N') + "\r\n服务器机房的不间断电源设备一号机柜\r\nLab\x1b[2J\xff\r\n");
    std::filesystem::create_directories(folder_ + "127.0.3.3");
    PutBytes(folder_ + "127.0.3.3/KORVAL.ini", "[Record]\r\nEnable=1\r\n[Setting]\r\nBatteryDate=46000\r\n");
    DeviceTable table;
    const double now = clock_.Now();
    // Record 0 combines the warning flags with the widest readings, a four-digit voltage and a run
    // time of 65535 s, which prints as 18:12.
    table.records[0] = Answering(kKindSAgent, now);
    table.records[0].BatteryLow = 1;
    table.records[0].OnBattery = 1;
    table.records[0].InputVoltage = 1000;
    table.records[0].RuntimeRemaining = 65535;
    // Times are day numbers, so 30.0 / 86400 is 30 seconds. Record 2 below subtracts 3.0 and is
    // therefore three days old, which gives the age column quite different values to fit.
    table.records[1] = Answering(kKindVantrox, now - 30.0 / 86400);
    table.records[2] = Answering(kKindAgent, now - 3.0);
    table.records[2].LinkLost = 1;
    table.records[3] = Answering(kKindAgent, now);
    // Less than a minute of run time, the other end of the scale from record 0.
    table.records[3].RuntimeRemaining = 45;
    // records[4] and [5]: never answered.
    const auto image = EncodeDisplayFile(table.records);
    // Writing the file now also gives it a current modification time, so it does not count as left
    // behind by a stopped kernel.
    PutBytes(folder_ + "DisData.Dat", std::string(image.begin(), image.end()));

    MailState mail;
    mail.mailOn = true;
    mail.queued = 2;
    mail.lastMailTime = "2026-12-19T10:00:05+01:00";
    mail.lastResult = "transient";
    // Long enough that the mail line cannot fit in 80 columns unless it is broken.
    mail.lastReply = "451 4.3.0 try again later, the server is busy with other things now";
    mail.nextTry = "2026-12-19T10:00:35+01:00";
    PutBytes(root_ + "MailState.json", FormatState(mail));

    for (int i = 1; i <= 3; ++i) {
      JournalRecord record = MakeJournalRecord(now - i / 1440.0, 7001, i, "192.168.100.20" +
                                               std::to_string(i), "UPS \x1b[2J" + std::to_string(i),
                                               5, "UPS running on battery");
      // A fatal failure here keeps the test body from running, so no test goes on with a partly
      // filled journal.
      ASSERT_TRUE(AppendJournalRecord(root_, record));
    }
  }

  // Gives a device with ordinary readings and no condition flag set by this function; the caller
  // then changes just the fields its case is about. lastReply is a day number like the clock's.
  static DeviceRecord Answering(uint8_t kind, double lastReply) {
    DeviceRecord r;
    r.DeviceKind = kind;
    r.InputVoltage = 230;
    r.OutputVoltage = 229;
    r.InputFrequency = 50;
    r.OutputFrequency = 50;
    r.OutputLoad = 35;
    r.BatteryCapacity = 100;
    r.RuntimeRemaining = 1797;
    r.BatteryTemperature = 27;
    r.LastReply = lastReply;
    return r;
  }

  std::string folder_;
};

TEST_F(ScriptingTest, EveryListingVerbsJsonFollowsItsSchema) {
  // Asks the same interpreter that later runs the validator, since another Python on the machine
  // may have different modules. Without the module the test is skipped instead of failing.
  if (std::system("/usr/bin/python3 -c 'import jsonschema' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-jsonschema for /usr/bin/python3 is not installed (scripts/setup.sh)";
  struct Case {
    std::vector<std::string> args;
    const char* definition;
    bool perLine;  // one document per line
  };
  const Case cases[] = {
      {{"status", "--json"}, "status", false},
      {{"status", "7002", "--json"}, "status", false},  // no display file
      {{"devices", "list", "7001", "--json"}, "devicesList", false},
      {{"groups", "list", "--json"}, "groupsList", false},
      {{"events", "--json"}, "event", true},
      {{"events", "--json", "--group", "7001", "-n", "1"}, "event", true},
      {{"doctor", "--json"}, "doctor", false},
  };
  // Counts on across the cases, so the files doc0.json, doc1.json and so on do not overwrite one
  // another and remain to be compared with a failure message.
  int documents = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Result r = Ctl(c.args);
    // doctor finds the modes of a temporary folder wrong (exit 1).
    ASSERT_LE(r.code, kExitFailed) << r.err;
    // An events listing is a series of documents, one a line, and each line must parse by itself;
    // the other verbs print a single document that may span lines.
    std::vector<std::string> texts = c.perLine ? Lines(r.out) : std::vector<std::string>{r.out};
    // Without this an events run that printed nothing would pass, because the loop below would
    // have nothing to validate.
    ASSERT_FALSE(texts.empty());
    for (const std::string& text : texts) {
      const std::string file = base_ + "doc" + std::to_string(documents++) + ".json";
      PutBytes(file, text);
      // The validator takes the schema file, the name of the definition in it and the document.
      // Its exit status 0 means that the document conforms.
      const std::string command = "/usr/bin/python3 " KORVAL_SOURCE_DIR
                                  "/tests/bridge/validate_api.py " KORVAL_SOURCE_DIR
                                  "/docs/korvalctl.schema.json " +
                                  std::string(c.definition) + " " + file;
      EXPECT_EQ(std::system(command.c_str()), 0) << text;
    }
  }
}

TEST_F(ScriptingTest, EachExitStatusMeansTheSameForEveryVerb) {
  // All cases share one data root and run in order. A new case must therefore leave the compared
  // files as they are, or it fails the comparison and so do the cases after it.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    const char* message;  // on stderr; "" for none
  };
  const Case cases[] = {
      // 1: a group or device that is not listed.
      {"unknown group", {"status", "7999"}, kExitFailed, "group 7999 has no folder"},
      {"unknown group", {"devices", "list", "7999"}, kExitFailed, "no folder"},
      {"unknown group", {"devices", "remove", "7999", "0"}, kExitFailed, "no folder"},
      {"unknown group", {"command", "7999", "0", "self-test"}, kExitFailed, "no folder"},
      {"unknown group", {"groups", "remove", "7999"}, kExitFailed, "not listed"},
      {"unknown group", {"events", "--group", "7999"}, kExitFailed,
       "group 7999 is not listed and has no events"},
      {"unknown group", {"events", "--month", "7999"}, kExitFailed, "no folder"},
      {"unknown group", {"prune", "--older-than", "5", "7999"}, kExitFailed, "no folder"},
      {"unknown device", {"devices", "remove", "7001", "10.0.0.9"}, kExitFailed, "no device"},
      {"unknown device", {"devices", "rename", "7001", "9", "X"}, kExitFailed, "no device"},
      {"unknown device", {"devices", "set", "7001", "9", "--log", "on"}, kExitFailed, "no device"},
      {"unknown device", {"command", "7001", "9", "self-test"}, kExitFailed, "no device"},
      // 1: something found wrong.
      {"doctor finding", {"doctor"}, kExitFailed, ""},
      // 2: an unknown key is a wrong command line.
      {"unknown key", {"settings", "set", "Nope", "1"}, kExitUsage, "unknown key"},
      {"a password key", {"settings", "set", "Email.Password", "x"}, kExitUsage,
       "is set with korvalctl settings password mail"},
      // 2: a value refused before anything was written.
      {"refused value", {"settings", "set", "PopMsg", "x"}, kExitUsage, "whole number"},
      {"refused value", {"settings", "set", "Email.Enable", "2"}, kExitUsage, "0 or 1"},
      {"refused value", {"settings", "set", "DefLang", "../x"}, kExitUsage, "DefLang"},
      {"refused value", {"devices", "add", "7001", "1.2.3"}, kExitUsage, "dotted IPv4"},
      {"refused value", {"devices", "add", "7001", "127.0.3.3"}, kExitUsage, "already listed"},
      {"refused value", {"devices", "set", "7001", "0", "--log", "maybe"}, kExitUsage, "on or off"},
      {"refused value", {"groups", "add", "0"}, kExitUsage, "not a group port"},
      {"refused value", {"groups", "add", "7001"}, kExitUsage, "already listed"},
      {"refused value", {"command", "7001", "0", "shutdown-restore", "3"}, kExitUsage, "0, 1 or 2"},
      {"refused value", {"prune", "--older-than", "0"}, kExitUsage, "number of days"},
      // 2: a wrong command line.
      {"wrong command line", {"nosuch"}, kExitUsage, "unknown command"},
      {"wrong command line", {"status", "--bogus"}, kExitUsage, "unknown argument"},
      {"wrong command line", {"events", "-n"}, kExitUsage, "-n takes"},
      {"wrong command line", {"devices"}, kExitUsage, ""},
      {"wrong command line", {"devices", "list", "7001", "extra"}, kExitUsage, "usage"},
      {"wrong command line", {"groups", "list", "extra"}, kExitUsage, "usage"},
      {"wrong command line", {"doctor", "--bogus"}, kExitUsage, "unknown argument"},
      {"wrong command line", {"service", "nosuch"}, kExitUsage, "unknown service action"},
      {"wrong command line", {"settings", "set", "PopMsg"}, kExitUsage, "usage"},
      {"wrong command line", {"command", "7001", "0", "reboot"}, kExitUsage, "unknown remote"},
      // 0: done.
      {"done", {"status"}, kExitOk, ""},
      {"done", {"devices", "list", "7001"}, kExitOk, ""},
      {"done", {"groups", "list"}, kExitOk, ""},
      {"done", {"events", "--group", "7002"}, kExitOk, "no events"},  // listed, quiet
      {"done", {"settings", "show"}, kExitOk, ""},
  };
  // Joins the contents of the files that the verbs could change into one string. An absent file
  // counts as "-", so creating one shows up as well as editing one. For the group's command file
  // its mere existence is recorded, which reveals a device command that was posted by mistake.
  const auto files = [&] {
    std::string all;
    for (const std::string name : {"GroupList.txt", "7001/IPList.txt", "7001/UPSNameList.txt",
                                    "7001/127.0.3.3/KORVAL.ini", "KORVALManager.ini"})
      all += name + ":" + (Exists(root_ + name) ? GetBytes(root_ + name) : "-") + "\n";
    return all + (Exists(folder_ + "Cmdbuffer.Dat") ? "command" : "");
  };
  // Taken once before the loop, so every run is held against the initial state and not against
  // what the previous case left.
  const std::string before = files();
  for (const Case& c : cases) {
    // Many cases share the same description, so the trace adds the full command line to tell which
    // one failed.
    std::string line = c.what;
    for (const std::string& a : c.args)
      line += " " + a;
    SCOPED_TRACE(line);
    const Result r = Ctl(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // Nothing is written by a command that does not do its work.
    EXPECT_EQ(files(), before);
  }
}

TEST_F(ScriptingTest, EveryHelpTextAndDefaultTableFitsEightyColumns) {
  // Collects the general help and that of nine verbs, then the tables at their default width.
  // Group 7002 has no display file, so the text shown in that situation is measured too.
  std::vector<std::vector<std::string>> commands = {{"--help"}};
  for (const char* verb :
       {"status", "events", "devices", "command", "groups", "service", "settings", "prune", "doctor"})
    commands.push_back({verb, "--help"});
  commands.push_back({"status"});
  commands.push_back({"status", "7002"});
  commands.push_back({"devices", "list", "7001"});
  commands.push_back({"groups", "list"});
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const Result r = Ctl(args);
    ASSERT_EQ(r.code, kExitOk) << r.err;
    const auto lines = Lines(r.out);
    // Makes sure there is something to measure; empty output would meet the width limit without
    // proving anything.
    ASSERT_GT(lines.size(), 1u);
    // The limit is in terminal columns, not bytes: a Chinese character takes three bytes in UTF-8
    // but two columns.
    for (const std::string& line : lines)
      EXPECT_LE(DisplayWidth(line), 80u) << line;
  }
  // The wide table is not cut.
  const auto wide = Lines(Ctl({"status", "--wide"}).out);
  // Index 1 is the row of column titles, below the group line.
  EXPECT_GT(DisplayWidth(wide[1]), 80u);
}

}  // namespace
}  // namespace korval::ctl::testing
