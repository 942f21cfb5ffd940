/*
 * Checks how a device record is laid out in bytes and how a display file made of such records is
 * written and read back. The first tests encode and decode in memory; the later ones work on files
 * in a temporary folder. A read judges the file's age by its modification time against the moment
 * passed in, and the state it reports decides whether the file's values are handed on. A write to
 * a missing file only creates it empty, so a test that wants records on disk needs the file to
 * exist first.
 */
#include "common/formats/display_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <bit>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace korval {
namespace {

using korval::testing::GetBytes;
using korval::testing::PutBytes;
using korval::testing::TempFolder;

// Sets the file's modification time to at.
void SetModified(const std::string& path, std::chrono::system_clock::time_point at) {
  // utimensat takes seconds and nanoseconds apart, so the time is split: 1,500,000,000 ns become 1
  // s and 500,000,000 ns.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  const timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                             {ns / 1000000000, ns % 1000000000}};
  // A failed ASSERT leaves only this helper; the calling test records the failure and runs on.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(DisplayFileTest, RecordRoundTripsAtTheOffsetsOfTheLayout) {
  DeviceRecord r;
  // The low byte comes first: 0x1234 is expected as 0x34 at byte 0 and 0x12 at byte 1.
  r.InputVoltage = 0x1234;
  r.OutputMode = 3;
  r.DeviceKind = kKindSAgent;
  r.BatteryDate = 0xABCD;
  // 45292.75 has an exact binary form, so it can be compared for equality after the round trip.
  r.LastReply = 45292.75;
  r.EntAlarm[7] = 9;
  r.LinkLost = 1;
  r.OutputOff = 1;
  std::array<uint8_t, kDeviceRecordSize> bytes{};
  EncodeDeviceRecord(r, bytes);
  EXPECT_EQ(bytes[0], 0x34);
  EXPECT_EQ(bytes[1], 0x12);
  EXPECT_EQ(bytes[14], 3);
  EXPECT_EQ(bytes[31], kKindSAgent);
  EXPECT_EQ(bytes[32], 0xCD);
  // EntAlarm starts at byte 66, so its last element, index 7, lies at byte 73.
  EXPECT_EQ(bytes[73], 9);
  EXPECT_EQ(bytes[74], 1);
  EXPECT_EQ(bytes[76], 1);
  const DeviceRecord back = DecodeDeviceRecord(bytes);
  EXPECT_EQ(back.LastReply, 45292.75);
  EXPECT_EQ(back.BatteryDate, 0xABCD);
  EXPECT_EQ(back.EntAlarm[7], 9);
}

// Every field holds the numbers of its own bytes (byte i holds i + 1), so a
// field at the wrong offset or of the wrong width shows in the image.
TEST(DisplayFileTest, EveryFieldHasItsOwnBytesAndTheReservedOnesStayZero) {
  DeviceRecord r;
  r.InputVoltage = 0x0201;
  r.OutputVoltage = 0x0403;
  r.RuntimeRemaining = 0x0605;
  r.OutputLoad = 7;
  r.BatteryCapacity = 8;
  r.InputFrequency = 0x0A09;
  r.OutputFrequency = 0x0C0B;
  r.BatteryTemperature = 13;
  r.BoostBuck = 14;
  r.OutputMode = 15;
  r.BypassActive = 16;
  r.OnBattery = 17;
  r.BatteryLow = 18;
  r.AgentAlarmA = 19;
  r.AgentAlarmB = 20;
  r.BatteryDepleted = 21;
  r.UpsFault = 22;
  r.AgentLatch = 26;
  r.AgentCondition = 31;
  r.DeviceKind = 32;
  r.BatteryDate = 0x2221;
  // The bit pattern is set directly, since no readable date would give the eight bytes at 40 to 47
  // the values 41 to 48 (0x29 to 0x30).
  r.LastReply = std::bit_cast<DateTime>(uint64_t{0x302F2E2D2C2B2A29});
  r.EntValue1 = 0x3231;
  r.EntValue2 = 0x3433;
  r.EntValue3 = 0x3635;
  r.EntValue4 = 0x3837;
  r.EntValue5 = 0x3A39;
  r.EntValue6 = 0x3C3B;
  r.EntByte1 = 61;
  r.EntByte2 = 62;
  r.EntByte3 = 63;
  r.EntStatus1 = 64;
  r.EntStatus2 = 65;
  r.EntStatusCount = 66;
  r.EntAlarm = {67, 68, 69, 70, 71, 72, 73, 74};
  r.LinkLost = 75;
  r.PollCount = 76;
  r.OutputOff = 77;
  // The gaps lie on both sides of AgentLatch at byte 25, between BatteryDate and LastReply, and
  // behind OutputOff at byte 76.
  const auto reserved = [](size_t i) {
    return (i >= 22 && i <= 24) || (i >= 26 && i <= 29) || (i >= 34 && i <= 39) || i >= 77;
  };
  std::array<uint8_t, kDeviceRecordSize> expected{};
  for (size_t i = 0; i < expected.size(); ++i)
    expected[i] = reserved(i) ? 0 : static_cast<uint8_t>(i + 1);

  std::array<uint8_t, kDeviceRecordSize> bytes;
  // The buffer starts full of 0xEE, so the zeros in the reserved bytes must come from the encoder
  // itself.
  bytes.fill(0xEE);
  EncodeDeviceRecord(r, bytes);
  EXPECT_EQ(bytes, expected);

  // Decoding gives every field back, whatever the reserved bytes hold.
  std::array<uint8_t, kDeviceRecordSize> dirty = expected;
  for (size_t i = 0; i < dirty.size(); ++i) {
    if (reserved(i))
      dirty[i] = 0xEE;
  }
  // Encoding the decoded record again compares all the fields at once: one that decoding lost or
  // moved would change the image.
  std::array<uint8_t, kDeviceRecordSize> again{};
  EncodeDeviceRecord(DecodeDeviceRecord(dirty), again);
  EXPECT_EQ(again, expected);
}

TEST(DisplayFileTest, ReadTellsMissingStaleAndFresh) {
  TempFolder group;
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(ReadDisplayFile(group.path(), now).state, DisplayFile::State::Missing);

  std::array<DeviceRecord, kMaxDevices> records{};
  records[5].DeviceKind = kKindAgent;
  records[5].InputVoltage = 230;
  // The file is put there first because writing to a missing one would store no records.
  PutBytes(group / "DisData.Dat", std::string(kDisplayFileSize, '\0'));
  ASSERT_TRUE(WriteDisplayFile(group.path(), records));

  // The age is set through the file's time, so nothing has to sleep. Two seconds count as fresh
  // and six as stale; the limit lies between.
  SetModified(group / "DisData.Dat", now - std::chrono::seconds(2));
  const DisplayFile fresh = ReadDisplayFile(group.path(), now);
  EXPECT_EQ(fresh.state, DisplayFile::State::Fresh);
  EXPECT_EQ(fresh.records[5].InputVoltage, 230);

  // A kernel that stopped rewriting its file: its last values are not shown.
  SetModified(group / "DisData.Dat", now - std::chrono::seconds(6));
  const DisplayFile stale = ReadDisplayFile(group.path(), now);
  EXPECT_EQ(stale.state, DisplayFile::State::Stale);
  EXPECT_FALSE(stale.HasData());
  // A stale file's 230 must not come through, even to a caller that reads the records without
  // asking HasData.
  EXPECT_EQ(stale.records[5].InputVoltage, 0);
}

TEST(DisplayFileTest, ShortFileGivesItsWholeRecordsAndNameIsMatchedWithoutCase) {
  TempFolder group;
  std::array<DeviceRecord, kMaxDevices> records{};
  records[0].OutputVoltage = 231;
  records[1].OutputVoltage = 232;
  const auto image = EncodeDisplayFile(records);
  // One whole record and half of the next.
  PutBytes(group / "disdata.dat", std::string(image.begin(), image.begin() + 120));
  // The file was written a moment ago, so the real clock finds it fresh. Its 120 bytes are one
  // record of 80 and 40 bytes of the second, which therefore stays zero.
  const DisplayFile file = ReadDisplayFile(group.path(), std::chrono::system_clock::now());
  ASSERT_EQ(file.state, DisplayFile::State::Fresh);
  EXPECT_EQ(file.records[0].OutputVoltage, 231);
  EXPECT_EQ(file.records[1].OutputVoltage, 0);
}

TEST(DisplayFileTest, WriteRewritesInPlaceAndCreatesAMissingFileEmpty) {
  TempFolder group;
  std::array<DeviceRecord, kMaxDevices> records{};
  ASSERT_TRUE(WriteDisplayFile(group.path(), records));
  EXPECT_EQ(GetBytes(group / "DisData.Dat"), "");
  struct stat before {};
  ASSERT_EQ(stat((group / "DisData.Dat").c_str(), &before), 0);
  records[63].PollCount = 7;
  ASSERT_TRUE(WriteDisplayFile(group.path(), records));
  const std::string bytes = GetBytes(group / "DisData.Dat");
  ASSERT_EQ(bytes.size(), kDisplayFileSize);
  // The last record starts at 63 * 80 = 5040, and PollCount is its byte 75, so this is byte 5115
  // of the file.
  EXPECT_EQ(bytes[63 * 80 + 75], 7);
  struct stat after {};
  ASSERT_EQ(stat((group / "DisData.Dat").c_str(), &after), 0);
  // The same inode number shows that the file was overwritten and not replaced by a new one under
  // its name, so a reader that holds it open sees the new values.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

}  // namespace
}  // namespace korval
