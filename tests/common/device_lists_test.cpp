// The one reading of a group's device lists that the kernel, korvalctl, the
// tray manager, the display program and the bridge share, on real files.
#include "common/formats/device_lists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_folder.h"

namespace korval {
namespace {

using testing::GetBytes;
using testing::PutBytes;
using testing::TempFolder;
using Lines = std::vector<std::string>;

// Each case gets a folder of its own and is read with the default handling of absent files. Under
// that default a missing list is no failure: the case without lists still returns a value, holding
// two empty vectors.
TEST(ListedDevicesTest, EachLineIsADeviceNamedByItsLineOfTheNameList) {
  struct Case {
    const char* name;
    const char* deviceList;  // nullptr: no file
    const char* nameList;
    Lines addresses;
    Lines names;
  };
  const Case cases[] = {
      {"both lists",
       "10.0.0.1\r\n10.0.0.2\r\n",
       "A\r\nB\r\n",
       {"10.0.0.1", "10.0.0.2"},
       {"A", "B"}},
      // A blank or malformed line keeps its number, so the next keeps its own.
      {"blank and malformed",
       "10.0.0.1\r\n\r\n../x\r\n10.0.0.4\r\n",
       "A\r\nB\r\nC\r\nD\r\n",
       {"10.0.0.1", "", "../x", "10.0.0.4"},
       {"A", "B", "C", "D"}},
      {"an empty name stays empty",
       "10.0.0.1\r\n10.0.0.2\r\n",
       "\r\nB\r\n",
       {"10.0.0.1", "10.0.0.2"},
       {"", "B"}},
      {"a short name list names by address",
       "10.0.0.1\r\n10.0.0.2\r\n",
       "A\r\n",
       {"10.0.0.1", "10.0.0.2"},
       {"A", "10.0.0.2"}},
      {"names beyond the devices", "10.0.0.1\r\n", "A\r\nB\r\nC\r\n", {"10.0.0.1"}, {"A"}},
      {"no name list", "10.0.0.1\n", nullptr, {"10.0.0.1"}, {"10.0.0.1"}},
      {"no lists", nullptr, nullptr, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder group;
    // A null pointer skips the writing altogether, so those cases meet an absent file and not an
    // empty one.
    if (c.deviceList != nullptr)
      PutBytes(group / "IPList.txt", c.deviceList);
    if (c.nameList != nullptr)
      PutBytes(group / "UPSNameList.txt", c.nameList);
    const auto lists = ReadListedDevices(group.path());
    // This has to stop the case on failure, because the next lines look inside the optional.
    ASSERT_TRUE(lists.has_value());
    EXPECT_EQ(lists->addresses, c.addresses);
    EXPECT_EQ(lists->names, c.names);
  }
}

TEST(ListedDevicesTest, OnlyTheFirst64LinesAreDevicesButEveryLineIsKept) {
  TempFolder group;
  std::string lines;
  for (int i = 0; i < 70; ++i)
    lines += "10.0.1." + std::to_string(i) + "\r\n";
  PutBytes(group / "IPList.txt", lines);
  const auto lists = ReadListedDevices(group.path());
  ASSERT_TRUE(lists.has_value());
  EXPECT_EQ(lists->addresses.size(), 70u);
  EXPECT_EQ(lists->DeviceCount(), kMaxDevices);
  // An editor that writes the lists back loses none of them.
  ASSERT_TRUE(WriteListedDevices(group.path(), *lists));
  // The comparison is byte for byte, so it also fixes the order of the lines and their CR LF
  // endings.
  EXPECT_EQ(GetBytes(group / "IPList.txt"), lines);
}

// The folder is filled step by step: no list, then the device list alone, then a directory
// standing where the name list belongs. With both lists absent, the message names IPList.txt.
TEST(ListedDevicesTest, MissingOrUnreadableListsAreSaid) {
  TempFolder group;
  std::string problem;
  EXPECT_FALSE(ReadListedDevices(group.path(), MissingList::Refused, &problem));
  EXPECT_NE(problem.find("IPList.txt is missing"), std::string::npos) << problem;
  PutBytes(group / "IPList.txt", "10.0.0.1\r\n");
  EXPECT_FALSE(ReadListedDevices(group.path(), MissingList::Refused, &problem));
  EXPECT_NE(problem.find("UPSNameList.txt is missing"), std::string::npos) << problem;
  // A directory exists under that name but cannot be read as a file, so even ReadsEmpty, which
  // forgives an absent list, has to fail here.
  std::filesystem::create_directory(group / "UPSNameList.txt");
  EXPECT_FALSE(ReadListedDevices(group.path(), MissingList::ReadsEmpty, &problem));
  EXPECT_NE(problem.find("cannot read"), std::string::npos) << problem;
}

TEST(ListedDevicesTest, TheWriterKeepsBothListsTheSameLength) {
  TempFolder group;
  // One name for three devices: the second and third lines of the name list are filled with their
  // own addresses.
  ASSERT_TRUE(WriteListedDevices(group.path(), {{"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {"A"}}));
  EXPECT_EQ(GetBytes(group / "IPList.txt"), "10.0.0.1\r\n10.0.0.2\r\n10.0.0.3\r\n");
  EXPECT_EQ(GetBytes(group / "UPSNameList.txt"), "A\r\n10.0.0.2\r\n10.0.0.3\r\n");
  // This write goes over the longer lists of the one before. One address leaves one name, so B and
  // C are dropped and no old line remains.
  ASSERT_TRUE(WriteListedDevices(group.path(), {{"10.0.0.1"}, {"A", "B", "C"}}));
  EXPECT_EQ(GetBytes(group / "UPSNameList.txt"), "A\r\n");
}

TEST(ListedDevicesTest, FindsTheFirstMatchingLineAsTheKernelMatchesASender) {
  const ListedDevices lists{{"", "Host.Example", "10.0.0.2", "10.0.0.2"}, {"", "", "", ""}};
  EXPECT_EQ(FindListedAddress(lists, "10.0.0.2"), 2u);
  EXPECT_EQ(FindListedAddress(lists, "host.example"), 1u);
  EXPECT_EQ(FindListedAddress(lists, "10.0.0.3"), std::nullopt);
}

}  // namespace
}  // namespace korval
