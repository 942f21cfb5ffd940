// The set-up actions: the bytes of each file written, the command record that
// follows, and input refused before anything is written.
#include "display/setup_actions.h"
#include "tests/display/display_fixture.h"

namespace korval::display::testing {
namespace {

// Runs the set-up actions directly, without the page, and compares the resulting files byte by
// byte. A save that succeeds returns std::nullopt and leaves a command record for the service or
// the group's kernel; a refused one returns the message for the user. No kernel runs here, so a
// posted kernel command stays pending until KernelTakes clears it, and a test that saves twice to
// one group has to call that in between.
class SetupTest : public DisplayTest {
 protected:
  // The lines of an INI file that are not empty, joined by "|"; every line
  // must end in CR LF.
  static std::string Lines(const std::string& path) {
    const std::string bytes = GetBytes(path);
    std::string joined;
    size_t at = 0;
    while (at < bytes.size()) {
      const size_t end = bytes.find("\r\n", at);
      // Text after the last CR LF gives a marker in the result, so the comparison fails and shows
      // why: "a\r\nb" becomes "a<no CR LF at the end>".
      if (end == std::string::npos)
        return joined + "<no CR LF at the end>";
      // A blank line has its end at its start and is skipped, so tests don't depend on the spacing
      // between sections.
      if (end > at) {
        if (!joined.empty())
          joined += '|';
        joined.append(bytes, at, end - at);
      }
      at = end + 2;
    }
    return joined;
  }
  // What the kernel does within a tick: clears byte 0.
  void KernelTakes(uint16_t port) {
    // Bytes 1 to 7 keep their old values; a zero in byte 0 alone marks the record as taken. A
    // command must have been posted before.
    std::string bytes = GetBytes(Group(port, "Cmdbuffer.Dat"));
    bytes[0] = '\0';
    PutBytes(Group(port, "Cmdbuffer.Dat"), bytes);
  }

  DisplayTexts texts;
};

TEST_F(SetupTest, GroupsThenServiceCommandTwoOrThreeWhenOneWasDropped) {
  // There is no earlier list, so no group can have been dropped and the command is 2.
  EXPECT_EQ(SaveGroups(context.dataRoot, {"7001", "7002"}, texts), std::nullopt);
  EXPECT_EQ(GetBytes(Root("GroupList.txt")), "7001\r\n7002\r\n");
  // Only outside programs create the service command file: 8 bytes in place.
  EXPECT_EQ(Record(Root("Cmdbuffer.Dat")), "02 00 00 00 00 00 00 00");

  // With the file gone, the next record can only come from the second save, which drops 7001 and
  // so posts 3.
  std::filesystem::remove(Root("Cmdbuffer.Dat"));
  EXPECT_EQ(SaveGroups(context.dataRoot, {"7002"}, texts), std::nullopt);
  EXPECT_EQ(GetBytes(Root("GroupList.txt")), "7002\r\n");
  EXPECT_EQ(Record(Root("Cmdbuffer.Dat")), "03 00 00 00 00 00 00 00");

  // A line the service read otherwise (" 7002") counts as dropped: its folder
  // would not be protected from the clean-up.
  PutBytes(Root("GroupList.txt"), " 7002\r\n");
  EXPECT_EQ(SaveGroups(context.dataRoot, {"7002"}, texts), std::nullopt);
  EXPECT_EQ(Record(Root("Cmdbuffer.Dat")), "03 00 00 00 00 00 00 00");
  EXPECT_EQ(ReadGroups(context.dataRoot), std::vector<uint16_t>{7002});
}

TEST_F(SetupTest, GroupPortsRefused) {
  PutBytes(Root("GroupList.txt"), "7001\r\n");
  // The bad ports lie just outside the range at both ends, or hold something other than digits, or
  // nothing at all. The last case has two valid ports and fails only as a duplicate.
  struct Case {
    std::vector<std::string> ports;
    std::string message;
  } cases[] = {
      {{"0"}, "Not a group port (1 to 65535): 0"},
      {{"65536"}, "Not a group port (1 to 65535): 65536"},
      {{"70a1"}, "Not a group port (1 to 65535): 70a1"},
      {{"-7001"}, "Not a group port (1 to 65535): -7001"},
      {{""}, "Not a group port (1 to 65535): "},
      {{"7001", "7001"}, "Group 7001 is listed already."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(SaveGroups(context.dataRoot, c.ports, texts), c.message);
  }
  // The old list and the absent command file show that a refusal comes before the first write.
  EXPECT_EQ(GetBytes(Root("GroupList.txt")), "7001\r\n");
  EXPECT_EQ(Record(Root("Cmdbuffer.Dat")), "missing");
}

TEST_F(SetupTest, DevicesInStepThenKernelCommandOne) {
  const std::vector<DeviceEntry> devices = {{"192.168.1.20", "Server room"},
                                            {"10.0.0.7", "10.0.0.7"}};
  EXPECT_EQ(SaveDevices(Group(7001), devices, ",", context.wait, texts), std::nullopt);
  EXPECT_EQ(GetBytes(Group(7001, "IPList.txt")), "192.168.1.20\r\n10.0.0.7\r\n");
  EXPECT_EQ(GetBytes(Group(7001, "UPSNameList.txt")), "Server room\r\n10.0.0.7\r\n");
  EXPECT_EQ(Record(Group(7001, "Cmdbuffer.Dat")), "01 00 00 00 00 00 00 00");
  // Stops the test here on a wrong count, as the next check indexes the list.
  ASSERT_EQ(ReadDevices(Group(7001)).size(), 2u);
  EXPECT_EQ(ReadDevices(Group(7001))[0].name, "Server room");
}

TEST_F(SetupTest, AKernelCommandWaitsUntilTheKernelTookThePreviousOne) {
  std::filesystem::create_directories(Group(7001));
  // The length is given because the zero bytes would otherwise end the string after 05 01.
  PutBytes(Group(7001, "Cmdbuffer.Dat"), std::string("\x05\x01\0\0\0\0\0\0", 8));
  const auto start = clock.Monotonic();
  const auto outcome = SaveDevices(Group(7001), {{"10.0.0.1", "a"}}, ",", context.wait, texts);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_NE(outcome->find("Cmdbuffer.Dat"), std::string::npos) << *outcome;
  // The time passes on the test clock, which the context's wait function advances, so the full
  // 3000 ms limit is reached without a real delay.
  EXPECT_GE(clock.Monotonic() - start, std::chrono::milliseconds(3000));
  // The first command is still there for the kernel.
  EXPECT_EQ(Record(Group(7001, "Cmdbuffer.Dat")), "05 01 00 00 00 00 00 00");
}

TEST_F(SetupTest, DevicesRefused) {
  PutGroup(7001, {"10.0.0.1"}, {"kept"});
  std::vector<DeviceEntry> tooMany;
  for (int i = 0; i < 65; ++i)
    tooMany.push_back({"10.0.1." + std::to_string(i), "ups"});
  // Addresses must match exactly: a leading zero, a trailing space or a path in front is refused,
  // not corrected. The line break in the last name appears as "?" in the message, which keeps the
  // message on one line.
  struct Case {
    std::vector<DeviceEntry> devices;
    std::string message;
  } cases[] = {
      {{{"ups.example.com", "a"}},
       "Not a dotted IPv4 address (such as 192.168.1.20): ups.example.com"},
      {{{"10.0.0.01", "a"}}, "Not a dotted IPv4 address (such as 192.168.1.20): 10.0.0.01"},
      {{{"10.0.0.1 ", "a"}}, "Not a dotted IPv4 address (such as 192.168.1.20): 10.0.0.1 "},
      {{{"../10.0.0.1", "a"}}, "Not a dotted IPv4 address (such as 192.168.1.20): ../10.0.0.1"},
      {{{"10.0.0.1", "a"}, {"10.0.0.1", "b"}}, "The address 10.0.0.1 is listed already."},
      {{{"10.0.0.2", "a >> b"}},
       "Cannot use the name a >> b: the name holds \">>\", where readers of the event file split "
       "its lines"},
      {{{"10.0.0.2", "a,b"}},
       "Cannot use the name a,b: the name holds the list separator \",\", which would shift the "
       "columns of the monthly log"},
      {{{"10.0.0.2", "a\nb"}}, "Cannot use the name a?b: the name holds a line break"},
      {tooMany, "A group holds at most 64 devices."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(SaveDevices(Group(7001), c.devices, ",", context.wait, texts), c.message);
  }
  // Every case ran against the same folder, so one partial write by any of them would show here.
  EXPECT_EQ(GetBytes(Group(7001, "IPList.txt")), "10.0.0.1\r\n");
  EXPECT_EQ(GetBytes(Group(7001, "UPSNameList.txt")), "kept\r\n");
  EXPECT_EQ(Record(Group(7001, "Cmdbuffer.Dat")), "missing");
}

TEST_F(SetupTest, DeviceSettingsKeepTheOtherKeysThenKernelCommandThree) {
  std::filesystem::create_directories(Group(7001, "10.0.0.1"));
  // Interval is not part of DeviceSettings; it is there to show that a save edits the file in
  // place and does not rebuild it.
  PutBytes(Group(7001, "10.0.0.1/KORVAL.ini"),
           "[Record]\r\nEnable=0\r\nInterval=60\r\n[Setting]\r\nBatteryDate=45000\r\n");
  EXPECT_EQ(ReadDeviceSettings(Group(7001), "10.0.0.1").batteryDate, 45000);
  EXPECT_EQ(SaveDeviceSettings(Group(7001), "10.0.0.1", {true, 46387, "", ""}, context.wait, texts),
            std::nullopt);
  // The empty maker and model added no keys, as the file had none to clear.
  EXPECT_EQ(Lines(Group(7001, "10.0.0.1/KORVAL.ini")),
            "[Record]|Enable=1|Interval=60|[Setting]|BatteryDate=46387");
  EXPECT_EQ(Record(Group(7001, "Cmdbuffer.Dat")), "03 00 00 00 00 00 00 00");
  // Without this the next save would find command 3 still pending, wait out its limit and fail.
  KernelTakes(7001);
  const DeviceSettings read = ReadDeviceSettings(Group(7001), "10.0.0.1");
  EXPECT_TRUE(read.logging);
  EXPECT_EQ(read.batteryDate, 46387);

  // The maker and model that NUT clients are told, as korvalctl writes them:
  // UTF-8 kept, an empty one cleared.
  KernelTakes(7001);
  EXPECT_EQ(SaveDeviceSettings(Group(7001), "10.0.0.1", {true, 46387, "Штиль", "ST 3KVA"},
                               context.wait, texts),
            std::nullopt);
  EXPECT_EQ(Lines(Group(7001, "10.0.0.1/KORVAL.ini")),
            "[Record]|Enable=1|Interval=60|[Setting]|BatteryDate=46387|Maker=Штиль|Model=ST 3KVA");
  EXPECT_EQ(ReadDeviceSettings(Group(7001), "10.0.0.1").maker, "Штиль");
  EXPECT_EQ(ReadDeviceSettings(Group(7001), "10.0.0.1").model, "ST 3KVA");
  KernelTakes(7001);
  EXPECT_EQ(
      SaveDeviceSettings(Group(7001), "10.0.0.1", {true, 46387, "Штиль", ""}, context.wait, texts),
      std::nullopt);
  // Unlike in the first save, the Model key exists now, so an empty model leaves the key with an
  // empty value and the old text is gone.
  EXPECT_EQ(Lines(Group(7001, "10.0.0.1/KORVAL.ini")),
            "[Record]|Enable=1|Interval=60|[Setting]|BatteryDate=46387|Maker=Штиль|Model=");
  KernelTakes(7001);

  // A device folder the kernel has not made yet is made here.
  EXPECT_EQ(SaveDeviceSettings(Group(7001), "10.0.0.2", {false, 1, "", ""}, context.wait, texts),
            std::nullopt);
  EXPECT_NE(GetBytes(Group(7001, "10.0.0.2/KORVAL.ini")).find("BatteryDate=1"), std::string::npos);

  // 0 and 65536 lie outside the range at either end; 65536 is the day after 2079-06-04. The
  // previous save's command is still pending, yet the answer is about the date, so input is
  // checked before any wait for the kernel.
  const std::string date = "The battery date must lie between 1900-01-01 and 2079-06-04.";
  EXPECT_EQ(SaveDeviceSettings(Group(7001), "10.0.0.1", {true, 0, "", ""}, context.wait, texts),
            date);
  EXPECT_EQ(SaveDeviceSettings(Group(7001), "10.0.0.1", {true, 65536, "", ""}, context.wait, texts),
            date);
  // Used as a folder name, this would lead out of group 7001 into its neighbour.
  EXPECT_EQ(SaveDeviceSettings(Group(7001), "../7002", {true, 46387, "", ""}, context.wait, texts),
            "Not a dotted IPv4 address (such as 192.168.1.20): ../7002");
  // A line break would start a key or section of its own in the file and a
  // line of its own in a NUT reply.
  const std::string text = "A maker or model holds at most 64 bytes and no control characters: ";
  // The second model is one byte over the limit, which counts bytes, not letters: "Штиль" takes
  // 10. The third holds U+0085, a control character that takes two bytes in UTF-8; its literal is
  // split because the b would otherwise be read as another hex digit of \x85.
  for (const DeviceSettings& refused :
       {DeviceSettings{true, 46387, "x\r\n[Record]\r\nEnable=0", ""},
        DeviceSettings{true, 46387, "", std::string(65, 'm')},
        DeviceSettings{true, 46387, "",
                       "a\xC2\x85"
                       "b"}}) {
    SCOPED_TRACE(refused.maker + refused.model);
    const auto outcome = SaveDeviceSettings(Group(7001), "10.0.0.1", refused, context.wait, texts);
    ASSERT_TRUE(outcome.has_value());
    // Only the fixed start of the message is compared, not how it shows the refused text.
    EXPECT_EQ(outcome->substr(0, text.size()), text);
  }
  // The values of the last accepted save are still there, and the injected Enable=0 did not take
  // effect.
  EXPECT_EQ(ReadDeviceSettings(Group(7001), "10.0.0.1").maker, "Штиль");
  EXPECT_TRUE(ReadDeviceSettings(Group(7001), "10.0.0.1").logging);
}

TEST_F(SetupTest, MainKeysKeepTheMailSettings) {
  // The file is shared with the mail settings, so saving the main keys must leave that section as
  // it was, the password included.
  PutBytes(Root("KORVALManager.ini"), "[Email]\r\nEnable=1\r\nPassword=ENC:abc\r\n");
  EXPECT_EQ(SaveMainSettings(context.dataRoot, {"Russian", 1, 1, 30}, texts), std::nullopt);
  EXPECT_EQ(Lines(Root("KORVALManager.ini")),
            "[Email]|Enable=1|Password=ENC:abc|[Main]|DefLang=Russian|Language=1|PopMsg=1|"
            "PopTime=30");
  const MainSettings read = ReadMainSettings(context.dataRoot);
  EXPECT_EQ(read.defLang, "Russian");
  EXPECT_EQ(read.popTime, 30);
  // The dots and slashes are what is refused here; the numbers beside them are ordinary.
  EXPECT_EQ(SaveMainSettings(context.dataRoot, {"../../etc/x", 0, 0, 10}, texts),
            "A language name holds only letters, digits, \"_\" and \"-\".");
}

TEST_F(SetupTest, RemoteCommandsNameTheirDevice) {
  PutGroup(7001, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {"a", "b", "c"});
  EXPECT_EQ(PostRemoteCommand(Group(7001), 2, "10.0.0.3", 10, 2, context.wait, texts),
            std::nullopt);
  // Code, target line, argument, the address in bytes 3 to 6.
  EXPECT_EQ(Record(Group(7001, "Cmdbuffer.Dat")), "0A 02 02 0A 00 00 03 00");

  KernelTakes(7001);
  // The upper limit depends on the command: code 10 takes 0 to 2, while code 5 takes no argument
  // and accepts only 0.
  EXPECT_EQ(PostRemoteCommand(Group(7001), 0, "10.0.0.1", 10, 3, context.wait, texts),
            "The argument of this command is a number from 0 to 2.");
  EXPECT_EQ(PostRemoteCommand(Group(7001), 0, "10.0.0.1", 5, 1, context.wait, texts),
            "The argument of this command is a number from 0 to 0.");
  EXPECT_EQ(PostRemoteCommand(Group(7001), 0, "10.0.0.1", 4, 0, context.wait, texts),
            "Choose a group first.");
  // The list changed since the choice: line 1 holds another device now.
  const auto moved = PostRemoteCommand(Group(7001), 1, "10.0.0.3", 9, 0, context.wait, texts);
  EXPECT_TRUE(moved.has_value());
  // Byte 0 is still the zero that KernelTakes wrote and the rest is the first command, so none of
  // the refused calls posted anything.
  EXPECT_EQ(Record(Group(7001, "Cmdbuffer.Dat")), "00 02 02 0A 00 00 03 00");
}

}  // namespace
}  // namespace korval::display::testing
