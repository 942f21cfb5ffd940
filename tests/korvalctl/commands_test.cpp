// The command files: the exact 8 bytes of each kernel and service command,
// what is refused before anything is written, and the per-device settings.
#include <array>
#include <span>

#include <gmock/gmock.h>

#include "common/formats/display_file.h"
#include "tests/korvalctl/ctl_fixture.h"

namespace korval::ctl::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds records that contain zero bytes; a string made from a plain literal would end at the
// first one.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values)
    bytes += static_cast<char>(v);
  return bytes;
}

// Sets up a group with three devices. Index n stands for address 127.0.3.(n+1), which is how the
// expected records below pair the two.
class CommandTest : public CtlTest {
 protected:
  void SetUp() override {
    folder_ = Group();
    PutBytes(folder_ + "IPList.txt", "127.0.3.1\r\n127.0.3.2\r\n127.0.3.3\r\n");
    PutBytes(folder_ + "UPSNameList.txt", "A\r\nB\r\nC\r\n");
  }
  std::string folder_;
};

TEST_F(CommandTest, WritesTheRecordOfEachRemoteCommand) {
  struct Case {
    std::vector<std::string> args;  // DEVICE NAME [ARG]
    std::string record;
  };
  const Case cases[] = {
      // Bytes 3 to 6: the device's address, which the line must still hold.
      {{"127.0.3.3", "self-test"}, Bytes({5, 2, 0, 127, 0, 3, 3, 0})},
      {{"0", "deep-calibration"}, Bytes({6, 0, 0, 127, 0, 3, 1, 0})},
      {{"1", "calibration"}, Bytes({7, 1, 0, 127, 0, 3, 2, 0})},
      {{"1", "abort-test"}, Bytes({8, 1, 0, 127, 0, 3, 2, 0})},
      {{"127.0.3.2", "shutdown", "0"}, Bytes({9, 1, 0, 127, 0, 3, 2, 0})},
      {{"2", "shutdown", "7"}, Bytes({9, 2, 7, 127, 0, 3, 3, 0})},
      {{"0", "shutdown-restore", "2"}, Bytes({10, 0, 2, 127, 0, 3, 1, 0})},
      {{"0", "sleep", "1"}, Bytes({11, 0, 1, 127, 0, 3, 1, 0})},
      {{"2", "output", "0"}, Bytes({12, 2, 0, 127, 0, 3, 3, 0})},
      {{"2", "output", "1"}, Bytes({12, 2, 1, 127, 0, 3, 3, 0})},
      {{"1", "schedule", "255"}, Bytes({13, 1, 255, 127, 0, 3, 2, 0})},
      {{"1", "13", "0"}, Bytes({13, 1, 0, 127, 0, 3, 2, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = {"command", "7001"};
    args.insert(args.end(), c.args.begin(), c.args.end());

    // Removes the record of the previous case, which would otherwise still be waiting to be taken.
    std::filesystem::remove(folder_ + "Cmdbuffer.Dat");
    ASSERT_EQ(Ctl(args).code, kExitOk);
    EXPECT_EQ(GetBytes(folder_ + "Cmdbuffer.Dat"), c.record) << "into a missing file";

    // The kernel leaves bytes 1 to 7 of the last command behind; a file that
    // is longer than 8 bytes keeps its tail.
    PutBytes(folder_ + "Cmdbuffer.Dat", std::string(1, '\0') + std::string(9, '\xEE'));
    // Byte 0 is zero, so no command is pending and this one is written at once. Of the 10 bytes
    // the first 8 are replaced and the last two EE remain.
    ASSERT_EQ(Ctl(args).code, kExitOk);
    EXPECT_EQ(GetBytes(folder_ + "Cmdbuffer.Dat"), c.record + "\xEE\xEE")
        << "into an existing file";
  }
}

TEST_F(CommandTest, RefusesBeforeWriting) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"0", "shutdown-restore", "3"}, "0, 1 or 2"}, {{"0", "self-test", "1"}, "takes no argument"},
      {{"0", "shutdown"}, "needs one argument"},     {{"0", "output", "on"}, "not an argument"},
      {{"0", "sleep", "256"}, "not an argument"},    {{"0", "reboot"}, "unknown remote command"},
      {{"0", "4"}, "unknown remote command"},        {{"3", "self-test"}, "no device"},
      {{"127.0.3.9", "self-test"}, "no device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = {"command", "7001"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Ctl(args);
    // A device that is not listed: 1; a wrong command line: 2.
    EXPECT_EQ(r.code, std::string(c.message) == "no device" ? kExitFailed : kExitUsage);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_FALSE(Exists(folder_ + "Cmdbuffer.Dat"));
  }
}

// The command is still written and the exit code is success; only the error output tells the
// operator that the kernel will do nothing with it.
TEST_F(CommandTest, WarnsWhenTheKernelWillDropIt) {
  DeviceTable table;
  // The warnings depend on the kinds stored in DisData.Dat, so device 0 is made an agent and
  // device 1 unidentified before the first command.
  table.records[0].DeviceKind = kKindAgent;
  table.records[1].DeviceKind = kKindUnidentified;
  const auto bytes = EncodeDisplayFile(table.records);
  PutBytes(folder_ + "DisData.Dat", std::string(bytes.begin(), bytes.end()));

  const Result unidentified = Ctl({"command", "7001", "1", "self-test"});
  EXPECT_EQ(unidentified.code, kExitOk);
  EXPECT_THAT(unidentified.err, HasSubstr("not identified"));
  PutBytes(folder_ + "Cmdbuffer.Dat", "");  // taken by the kernel
  const Result agent = Ctl({"command", "7001", "0", "deep-calibration"});
  EXPECT_EQ(agent.code, kExitOk);
  EXPECT_THAT(agent.err, HasSubstr("agent device"));
  PutBytes(folder_ + "Cmdbuffer.Dat", "");
  // Calibration has an agent form while deep calibration has none, so the same device gets no
  // warning here.
  EXPECT_EQ(Ctl({"command", "7001", "0", "calibration"}).err, "");
}

// A second command never overwrites one that the kernel has not taken: with
// no kernel running, the operator hears so after a bounded wait.
TEST_F(CommandTest, WaitsForTheKernelToTakeThePreviousCommand) {
  // Leaves a shutdown (code 9) in the file; nothing in this test clears its first byte.
  ASSERT_EQ(Ctl({"command", "7001", "0", "shutdown", "0"}).code, kExitOk);
  const std::string first = GetBytes(folder_ + "Cmdbuffer.Dat");
  const Result second = Ctl({"command", "7001", "1", "self-test"});
  EXPECT_EQ(second.code, kExitFailed);
  EXPECT_THAT(second.err, HasSubstr("has not taken the previous command (code 9)"));
  EXPECT_EQ(GetBytes(folder_ + "Cmdbuffer.Dat"), first);
  // Thirty sleeps in three seconds make one try every 100 ms. The clock is simulated, so the test
  // itself does not wait.
  EXPECT_EQ(sleeps_, 30);  // 3 s of the manual clock

  // Edits of the lists while no kernel runs: the pending reload covers them.
  PutBytes(folder_ + "Cmdbuffer.Dat", "");
  // Only the sleeps of the two renames are to be counted.
  sleeps_ = 0;
  ASSERT_EQ(Ctl({"devices", "rename", "7001", "0", "First"}).code, kExitOk);
  ASSERT_EQ(Ctl({"devices", "rename", "7001", "1", "Second"}).code, kExitOk);
  EXPECT_EQ(sleeps_, 0);
  // Both renames ask for the same reload, code 1. The second finds it pending and returns without
  // waiting, since one reload will read both edits.
  EXPECT_EQ(GetBytes(folder_ + "Cmdbuffer.Dat"), Bytes({1, 0, 0, 0, 0, 0, 0, 0}));
}

// Service commands use a file of the same name in the data root, with codes of their own: 1 stops
// the kernels here, but asks for a reload of the lists in a group's folder.
TEST_F(CtlTest, ServiceCommandsGoToTheDataRoot) {
  const std::pair<const char*, int> cases[] = {
      {"stop-kernels", 1}, {"restart-kernels", 2}, {"clean-restart", 3},
      {"test-mail", 4},    {"reload-mail", 5},
  };
  for (const auto& [action, code] : cases) {
    SCOPED_TRACE(action);
    // Starts each action without a file, so that the bytes compared come from this action alone.
    std::filesystem::remove(root_ + "Cmdbuffer.Dat");
    ASSERT_EQ(Ctl({"service", action}).code, kExitOk);
    EXPECT_EQ(GetBytes(root_ + "Cmdbuffer.Dat"), Bytes({code, 0, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_EQ(Ctl({"service", "reboot"}).code, kExitUsage);
}

TEST_F(CommandTest, DeviceSettingsKeepTheRestOfTheFile) {
  std::filesystem::create_directories(folder_ + "127.0.3.2");
  // The name is matched without regard to case, as the kernel does.
  PutBytes(folder_ + "127.0.3.2/korval.INI", "; kept\r\n[Record]\r\nEnable=0\r\nInterval=30\r\n");

  // --log maps to Enable in the [Record] section and the battery date is stored as a day count
  // from 1899-12-30, which makes 2024-01-01 day 45292.
  ASSERT_EQ(
      Ctl({"devices", "set", "7001", "127.0.3.2", "--log", "on", "--battery-date", "2024-01-01"})
          .code,
      kExitOk);
  const std::string ini = GetBytes(folder_ + "127.0.3.2/korval.INI");
  EXPECT_THAT(ini, HasSubstr("; kept"));
  EXPECT_THAT(ini, HasSubstr("Enable=1"));
  EXPECT_THAT(ini, HasSubstr("Interval=30"));
  EXPECT_THAT(ini, HasSubstr("BatteryDate=45292"));
  // The existing file must be edited under the spelling it has; a second file beside it would
  // leave two sets of settings.
  EXPECT_FALSE(Exists(folder_ + "127.0.3.2/KORVAL.ini"));
  // Code 3 tells the kernel to read the device settings again. It stays pending for the rest of
  // the test, and the later calls still succeed because they ask for the same thing.
  EXPECT_EQ(GetBytes(folder_ + "Cmdbuffer.Dat"), Bytes({3, 0, 0, 0, 0, 0, 0, 0}));

  // By index, into a device folder that does not exist yet.
  ASSERT_EQ(Ctl({"devices", "set", "7001", "2", "--log", "off"}).code, kExitOk);
  // Without a file to match, the folder and KORVAL.ini are created.
  EXPECT_THAT(GetBytes(folder_ + "127.0.3.3/KORVAL.ini"), HasSubstr("Enable=0"));

  const Result list = Ctl({"devices", "list", "7001"});
  EXPECT_THAT(list.out, HasSubstr("127.0.3.2        on   2024-01-01  B"));

  // The maker and model for NUT clients; "" clears one.
  ASSERT_EQ(
      Ctl({"devices", "set", "7001", "127.0.3.2", "--maker", "Штиль", "--model", "ST 3KVA"}).code,
      kExitOk);
  EXPECT_THAT(GetBytes(folder_ + "127.0.3.2/korval.INI"), HasSubstr("Maker=Штиль"));
  EXPECT_THAT(GetBytes(folder_ + "127.0.3.2/korval.INI"), HasSubstr("Model=ST 3KVA"));
  ASSERT_EQ(Ctl({"devices", "set", "7001", "127.0.3.2", "--model", ""}).code, kExitOk);
  // Clearing the model must leave the maker set by the earlier call alone.
  EXPECT_THAT(GetBytes(folder_ + "127.0.3.2/korval.INI"), HasSubstr("Maker=Штиль"));
  EXPECT_THAT(GetBytes(folder_ + "127.0.3.2/korval.INI"), Not(HasSubstr("ST 3KVA")));
}

TEST_F(CommandTest, DeviceSettingsRefuseBadValues) {
  const std::vector<std::string> cases[] = {
      {"0", "--battery-date", "2023-02-29"},
      {"0", "--battery-date", "1899-12-30"},
      {"0", "--battery-date", "2079-06-05"},
      {"0", "--battery-date", "24-01-01"},
      {"0", "--log", "yes"},
      {"0"},
      {"0", "--colour", "red"},
      {"5", "--log", "on"},
      // A line break would add keys of its own to the file.
      {"0", "--maker", "x\r\n[Record]\r\nEnable=1"},
      {"0", "--model", "esc\x1b[2J"},
      {"0", "--model", "c1\xC2\x9B"},
      {"0", "--model", std::string(65, 'm')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.back());
    std::vector<std::string> args = {"devices", "set", "7001"};
    args.insert(args.end(), c.begin(), c.end());
    // A device that is not listed is work that cannot be done (1); a value
    // refused before anything is written a wrong command line (2).
    EXPECT_EQ(Ctl(args).code, c[0] == "5" ? kExitFailed : kExitUsage);
  }
  EXPECT_FALSE(Exists(folder_ + "127.0.3.1"));
  EXPECT_FALSE(Exists(folder_ + "Cmdbuffer.Dat"));
}

// The address line names the device's folder, so a line that is not an address has to be refused
// before a path is built from it.
TEST_F(CommandTest, DeviceLineThatIsNoAddressNeverBecomesAPath) {
  PutBytes(folder_ + "IPList.txt", "../../x\r\n");
  const Result r = Ctl({"devices", "set", "7001", "0", "--log", "on"});
  EXPECT_EQ(r.code, kExitUsage);
  // Where "../../x" would lead from a group folder directly below root_.
  EXPECT_FALSE(Exists(root_ + "../x"));
}

}  // namespace
}  // namespace korval::ctl::testing
