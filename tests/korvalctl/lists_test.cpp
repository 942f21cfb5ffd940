// The device lists and the group list: what is refused, and that the two
// device lists stay in step line by line.
#include <gmock/gmock.h>

#include "tests/korvalctl/ctl_fixture.h"

namespace korval::ctl::testing {
namespace {

using ::testing::HasSubstr;

// Edits the device and group lists through the command line and compares the resulting files byte
// for byte, together with exit codes and messages. A device edit has to change IPList.txt and
// UPSNameList.txt as a pair and leave kReload in that group's own Cmdbuffer.Dat; a refused one
// leaves no command there. Group edits work on GroupList.txt in the data root, whose separate
// Cmdbuffer.Dat is written when --restart is given. kReload needs its explicit length, because a
// string built from the bare literal would stop at the first zero byte.
const std::string kReload("\x01\0\0\0\0\0\0\0", 8);

class DeviceListsTest : public CtlTest {
 protected:
  void SetUp() override {
    folder_ = Group();
    PutBytes(folder_ + "IPList.txt", "10.0.0.1\r\n10.0.0.2\r\n");
    PutBytes(folder_ + "UPSNameList.txt", "Server room\r\nDesk\r\n");
  }
  std::string folder_;
};

TEST_F(DeviceListsTest, AddRefusesWhatTheKernelCouldNotUse) {
  // An empty args marks the one case that tests the group instead of the device arguments.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {"three numbers", {"1.2.3"}, "not a dotted IPv4"},
      {"leading zero", {"01.2.3.4"}, "not a dotted IPv4"},
      {"number above 255", {"256.1.1.1"}, "not a dotted IPv4"},
      {"trailing blank", {"1.2.3.4 "}, "not a dotted IPv4"},
      {"five numbers", {"1.2.3.4.5"}, "not a dotted IPv4"},
      {"empty part", {"1..3.4"}, "not a dotted IPv4"},
      {"host name", {"ups.local"}, "not a dotted IPv4"},
      {"sign", {"+1.2.3.4"}, "not a dotted IPv4"},
      {"duplicate", {"10.0.0.2"}, "already listed"},
      {"name with >>", {"10.0.0.3", "a>>b"}, ">>"},
      {"name with separator", {"10.0.0.3", "Rack 1,2"}, "list separator"},
      {"name with line feed", {"10.0.0.3", "two\nlines"}, "line break"},
      {"name with carriage return", {"10.0.0.3", "two\rlines"}, "line break"},
      {"name with escape", {"10.0.0.3", "a\x1b[2Jb"}, "control character"},
      {"name with a C1 control (CSI)", {"10.0.0.3", "a\xc2\x9b" "2Jb"}, "control character"},
      {"empty name", {"10.0.0.3", ""}, "empty"},
      {"bad group", {}, "not a group port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 70010 lies above the highest port, 65535. That case gets a valid address further down, so
    // only the group can be the cause of the refusal.
    std::vector<std::string> args = {"devices", "add", c.args.empty() ? "70010" : "7001"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.args.empty())
      args.push_back("10.0.0.3");
    const Result r = Ctl(args);
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(GetBytes(folder_ + "IPList.txt"), "10.0.0.1\r\n10.0.0.2\r\n");
    EXPECT_EQ(GetBytes(folder_ + "UPSNameList.txt"), "Server room\r\nDesk\r\n");
    EXPECT_FALSE(Exists(folder_ + "Cmdbuffer.Dat"));
  }
}

TEST_F(DeviceListsTest, AcceptsTheEdgesOfTheAddressForm) {
  for (const char* address : {"0.0.0.0", "255.255.255.255", "10.0.0.10"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(Ctl({"devices", "add", "7001", address}).code, kExitOk);
  }
}

TEST_F(DeviceListsTest, SixtyFifthDeviceIsRefused) {
  std::string addresses;
  for (int i = 0; i < 63; ++i)
    addresses += "10.0.1." + std::to_string(i) + "\r\n";
  PutBytes(folder_ + "IPList.txt", addresses);
  PutBytes(folder_ + "UPSNameList.txt", "");
  EXPECT_EQ(Ctl({"devices", "add", "7001", "10.0.2.1"}).code, kExitOk);
  const Result r = Ctl({"devices", "add", "7001", "10.0.2.2"});
  EXPECT_EQ(r.code, kExitUsage);
  EXPECT_THAT(r.err, HasSubstr("64 devices"));
  EXPECT_EQ(GetBytes(folder_ + "IPList.txt"), addresses + "10.0.2.1\r\n");
}

TEST_F(DeviceListsTest, SeparatorComesFromUserPath) {
  // The second line sets the separator to a semicolon. The comma then becomes an ordinary
  // character in a name, although the table above has it refused.
  PutBytes(programFolder_ + "UserPath.dat", root_ + "\r\n;");
  // --root is not given: the data root is line 1 of "UserPath.dat".
  const Result semicolon = CtlWithoutRoot({"devices", "add", "7001", "10.0.0.3", "a;b"});
  EXPECT_EQ(semicolon.code, kExitUsage);
  EXPECT_THAT(semicolon.err, HasSubstr("\";\""));
  EXPECT_EQ(CtlWithoutRoot({"devices", "add", "7001", "10.0.0.3", "a,b"}).code, kExitOk);
  EXPECT_EQ(GetBytes(folder_ + "UPSNameList.txt"), "Server room\r\nDesk\r\na,b\r\n");
}

TEST_F(DeviceListsTest, EditsKeepBothListsInStepAndAskForAReload) {
  // A name list that fell behind (the kernel learned two devices while an
  // older tool wrote the names) is padded with the addresses first.
  PutBytes(folder_ + "IPList.txt", "10.0.0.1\r\n10.0.0.2\r\n10.0.0.5\r\n");
  PutBytes(folder_ + "UPSNameList.txt", "Server room\r\n");

  ASSERT_EQ(Ctl({"devices", "add", "7001", "10.0.0.9", "Lab"}).code, kExitOk);
  EXPECT_EQ(GetBytes(folder_ + "IPList.txt"), "10.0.0.1\r\n10.0.0.2\r\n10.0.0.5\r\n10.0.0.9\r\n");
  EXPECT_EQ(GetBytes(folder_ + "UPSNameList.txt"),
            "Server room\r\n10.0.0.2\r\n10.0.0.5\r\nLab\r\n");
  EXPECT_EQ(GetBytes(folder_ + "Cmdbuffer.Dat"), kReload);

  // Clears the first request, so that the check further down passes only if the later edits write
  // a new one.
  PutBytes(folder_ + "Cmdbuffer.Dat", std::string(8, '\0'));
  ASSERT_EQ(Ctl({"devices", "remove", "7001", "1"}).code, kExitOk);
  ASSERT_EQ(Ctl({"devices", "rename", "7001", "10.0.0.5", "Hall"}).code, kExitOk);
  ASSERT_EQ(Ctl({"devices", "remove", "7001", "10.0.0.1"}).code, kExitOk);
  EXPECT_EQ(GetBytes(folder_ + "IPList.txt"), "10.0.0.5\r\n10.0.0.9\r\n");
  EXPECT_EQ(GetBytes(folder_ + "UPSNameList.txt"), "Hall\r\nLab\r\n");
  EXPECT_EQ(GetBytes(folder_ + "Cmdbuffer.Dat"), kReload);

  const Result list = Ctl({"devices", "list", "7001"});
  EXPECT_EQ(list.code, kExitOk);
  // The listing numbers the lines from 0 as well, so what it shows can be passed to remove or
  // rename.
  EXPECT_THAT(list.out, HasSubstr(" 1  10.0.0.9"));
  EXPECT_THAT(list.out, HasSubstr("Lab"));
}

TEST_F(DeviceListsTest, UnknownDeviceIsRefusedWithoutChange) {
  // With two devices the valid positions are 0 and 1, which puts 2 just past the end.
  for (const char* device : {"10.0.0.7", "2", "x"}) {
    SCOPED_TRACE(device);
    EXPECT_EQ(Ctl({"devices", "remove", "7001", device}).code, kExitFailed);
    EXPECT_EQ(Ctl({"devices", "rename", "7001", device, "New"}).code, kExitFailed);
  }
  EXPECT_EQ(GetBytes(folder_ + "IPList.txt"), "10.0.0.1\r\n10.0.0.2\r\n");
  EXPECT_FALSE(Exists(folder_ + "Cmdbuffer.Dat"));
}

TEST_F(DeviceListsTest, AddCreatesTheListsOfANewGroup) {
  ASSERT_EQ(Ctl({"devices", "add", "7002", "192.168.1.20"}).code, kExitOk);
  EXPECT_EQ(GetBytes(root_ + "7002/IPList.txt"), "192.168.1.20\r\n");
  // With no name given the address takes its place, so the name list still gets a line for the
  // device.
  EXPECT_EQ(GetBytes(root_ + "7002/UPSNameList.txt"), "192.168.1.20\r\n");
  EXPECT_EQ(GetBytes(root_ + "7002/Cmdbuffer.Dat"), kReload);
}

TEST_F(CtlTest, GroupsAddAndRemoveKeepOtherLines) {
  // The last line has no line end. The add has to supply one first, or the new port would run into
  // it as 999997002.
  PutBytes(root_ + "GroupList.txt", "7001\r\n\r\n7005\r\n +7006\r\n99999");
  ASSERT_EQ(Ctl({"groups", "add", "7002"}).code, kExitOk);
  EXPECT_EQ(GetBytes(root_ + "GroupList.txt"), "7001\r\n\r\n7005\r\n +7006\r\n99999\r\n7002\r\n");

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Duplicates are judged by the number the service reads, not by the text, so 7006 collides with
  // the line " +7006". The values 0 and 65536 lie just outside the range of ports, and -7003 is
  // refused as a port.
  const Case refused[] = {
      {{"add", "7001"}, "already listed"},
      {{"add", "7006"}, "already listed"},
      // The empty line already stands for 7000 in the service.
      {{"add", "7000"}, "already listed"},
      {{"add", "0"}, "not a group port"},
      {{"add", "65536"}, "not a group port"},
      {{"add", "70a1"}, "not a group port"},
      {{"add", "-7003"}, "not a group port"},
      {{"remove", "7009"}, "not listed"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = {"groups"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Ctl(args);
    // A group that is not listed: exit 1; a refused value: 2.
    EXPECT_EQ(r.code, c.args[0] == "remove" ? kExitFailed : kExitUsage);
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }

  ASSERT_EQ(Ctl({"groups", "remove", "7001"}).code, kExitOk);
  EXPECT_EQ(GetBytes(root_ + "GroupList.txt"), "\r\n7005\r\n +7006\r\n99999\r\n7002\r\n");
  const Result list = Ctl({"groups", "list"});
  EXPECT_EQ(list.out,
            "  (read by the service as 7000)\n7005\n +7006  (read by the service as 7006)\n"
            "99999  (skipped by the service)\n7002\n");
  // Removal goes by the number read as well: 7006 takes out the line written " +7006", and the
  // unusable 99999 stays.
  ASSERT_EQ(Ctl({"groups", "remove", "7006"}).code, kExitOk);
  EXPECT_EQ(GetBytes(root_ + "GroupList.txt"), "\r\n7005\r\n99999\r\n7002\r\n");
}

TEST_F(CtlTest, GroupsAddCreatesTheList) {
  ASSERT_EQ(Ctl({"groups", "add", "7001"}).code, kExitOk);
  EXPECT_EQ(GetBytes(root_ + "GroupList.txt"), "7001\r\n");
}

// The kernels start only when the service restarts them: the list verbs say
// so, or post the restart themselves with --restart.
TEST_F(CtlTest, AddsSayWhatTakesEffectWhenOrPostTheRestart) {
  // This is the service's command file in the data root, not the group's file of the same name
  // that a device edit writes.
  const std::string serviceCommand = root_ + "Cmdbuffer.Dat";
  const Result device = Ctl({"devices", "add", "7001", "10.0.0.1", "UPS"});
  ASSERT_EQ(device.code, kExitOk) << device.err;
  EXPECT_THAT(device.out, HasSubstr("group 7001 is not in \"GroupList.txt\", so no kernel polls "
                                    "it: korvalctl groups add 7001 --restart"));
  // Without --restart the user is told what to do, but no command is posted.
  EXPECT_FALSE(Exists(serviceCommand));

  const Result group = Ctl({"groups", "add", "7001"});
  ASSERT_EQ(group.code, kExitOk);
  EXPECT_THAT(group.out, HasSubstr("takes effect at \"korvalctl service restart-kernels\""));
  EXPECT_FALSE(Exists(serviceCommand));

  // The option is accepted before or after the values, as the remove shows. Adding and then
  // removing 7002 also leaves the group list as it was, which is checked at the end.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"groups", "add", "7002", "--restart"},
        std::vector<std::string>{"groups", "remove", "--restart", "7002"},
        std::vector<std::string>{"devices", "add", "7001", "10.0.0.2", "--restart"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const Result r = Ctl(args);
    ASSERT_EQ(r.code, kExitOk) << r.err;
    EXPECT_THAT(r.out, HasSubstr("posted service command 2"));
    ASSERT_TRUE(Exists(serviceCommand));
    EXPECT_EQ(GetBytes(serviceCommand), std::string(1, '\x02') + std::string(7, '\0'));
    std::filesystem::remove(serviceCommand);  // as the service takes it
  }
  EXPECT_EQ(GetBytes(root_ + "GroupList.txt"), "7001\r\n");
  EXPECT_EQ(GetBytes(root_ + "7001/IPList.txt"), "10.0.0.1\r\n10.0.0.2\r\n");
}

}  // namespace
}  // namespace korval::ctl::testing
