/*
 * Runs WriteDataLog and WriteDisplayFile on a real folder tree under the system's temp directory
 * and compares the resulting files byte by byte. The fixture makes one group folder with one
 * device folder in it, and Step passes in a chosen time, so no result depends on the clock. A
 * WriteDataLog call does one stage and reports it: month directory, day file with header, or
 * sample. The tests therefore call Step in sequence and look at the disk in between.
 */
#include "kernel/data_log.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace korval::kernel {
namespace {

using korval::testing::GetBytes;

DateTime At(int year, int month, int day, int hour, int minute, int second) {
  return ToDateTime(LocalTime{year, month, day, hour, minute, second, 0});
}

class DataLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's folders, and out of the remove_all in TearDown.
    root_ = std::filesystem::temp_directory_path() /
            ("korval_datalog_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "7001" / "127.0.1.20");
    device_ = (root_ / "7001" / "127.0.1.20").string() + "/";
    group_ = (root_ / "7001").string() + "/";
    record_.InputVoltage = 65535;
    record_.OutputVoltage = 0;
    record_.InputFrequency = 50;
    record_.OutputLoad = 7;
    record_.BatteryCapacity = 100;
    record_.BatteryTemperature = 255;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  DataLogResult Step(DateTime now) {
    return WriteDataLog(group_, "127.0.1.20", record_, now, ";", texts_);
  }

  std::filesystem::path root_;
  std::string device_;
  std::string group_;
  DeviceRecord record_;
  KernelTexts texts_ = KernelTexts::FromFile(LanguageFile::Parse(
      "Dat0=Time\r\nDat11=In V\r\nDat12=Out V\r\nDat13=In Hz\r\nDat14=Temp\r\nDat15=Cap\r\n"
      "Dat16=Load\r\n"));
};

// Columns do not follow the key numbers: Dat16 (Load) comes before Dat15 (Cap) and Dat14 (Temp).
const std::string kHeader = "Time;In V;Out V;In Hz;Load;Cap;Temp\r\n";

TEST_F(DataLogTest, WaitsForTheMonthDirectoryThenTheHeaderThenLogs) {
  const std::string dayFile = device_ + "1/20240105.CSV";

  EXPECT_EQ(Step(At(2024, 1, 5, 9, 0, 0)), DataLogResult::CreatedMonthDirectory);
  EXPECT_TRUE(std::filesystem::is_directory(device_ + "1"));
  EXPECT_TRUE(std::filesystem::is_empty(device_ + "1"));

  EXPECT_EQ(Step(At(2024, 1, 5, 9, 0, 1)), DataLogResult::CreatedDayFile);
  EXPECT_EQ(GetBytes(dayFile), kHeader);

  EXPECT_EQ(Step(At(2024, 1, 5, 9, 7, 3)), DataLogResult::WroteSample);
  EXPECT_EQ(GetBytes(dayFile), kHeader + "09:07:03;65535;0;50;7;100;255\r\n");
}

TEST_F(DataLogTest, ANewDayStartsWithItsHeaderOnly) {
  std::filesystem::create_directory(device_ + "1");
  std::ofstream(device_ + "1/20240105.CSV", std::ios::binary) << kHeader;
  const std::string sample = "23:59:59;65535;0;50;7;100;255\r\n";
  EXPECT_EQ(Step(At(2024, 1, 5, 23, 59, 59)), DataLogResult::WroteSample);

  // The sample due at 00:00:02 is not logged: this call only makes the new file, and the one at
  // 00:00:04 writes the first row.
  EXPECT_EQ(Step(At(2024, 1, 6, 0, 0, 2)), DataLogResult::CreatedDayFile);
  EXPECT_EQ(GetBytes(device_ + "1/20240106.CSV"), kHeader);
  EXPECT_EQ(GetBytes(device_ + "1/20240105.CSV"), kHeader + sample);

  EXPECT_EQ(Step(At(2024, 1, 6, 0, 0, 4)), DataLogResult::WroteSample);
  EXPECT_EQ(GetBytes(device_ + "1/20240106.CSV"), kHeader + "00:00:04;65535;0;50;7;100;255\r\n");
}

TEST_F(DataLogTest, AnExistingDayFileIsFoundWithoutRegardToCase) {
  std::filesystem::create_directory(device_ + "1");
  std::ofstream(device_ + "1/20240105.csv", std::ios::binary) << kHeader;
  EXPECT_EQ(Step(At(2024, 1, 5, 9, 7, 3)), DataLogResult::WroteSample);
  // On a file system that ignores case both names exist but are one file, so only a second,
  // distinct file counts as a failure.
  EXPECT_FALSE(
      std::filesystem::exists(device_ + "1/20240105.CSV") &&
      !std::filesystem::equivalent(device_ + "1/20240105.CSV", device_ + "1/20240105.csv"));
  EXPECT_EQ(GetBytes(device_ + "1/20240105.csv"), kHeader + "09:07:03;65535;0;50;7;100;255\r\n");
}

TEST_F(DataLogTest, AMonthDirectoryThatCannotBeMadeFails) {
  // A plain file named 1 blocks the month directory. After remove_all the parent folder is gone,
  // which must fail too instead of being created.
  std::ofstream(device_ + "1", std::ios::binary) << "not a directory";
  EXPECT_EQ(Step(At(2024, 1, 5, 9, 0, 0)), DataLogResult::Failed);
  std::filesystem::remove_all(device_);
  EXPECT_EQ(Step(At(2024, 1, 5, 9, 0, 0)), DataLogResult::Failed);
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_ino;
}

TEST_F(DataLogTest, DisplayFileIsCreatedEmptyThenOverwrittenInPlace) {
  const std::string path = group_ + "DisData.Dat";
  DeviceTable table;
  table.records[0].InputVoltage = 0x1234;
  table.records[63].OutputOff = 1;

  EXPECT_TRUE(WriteDisplayFile(group_, table));
  EXPECT_EQ(std::filesystem::file_size(path), 0u) << "the table goes in from the next tick on";

  // Writing a new file and renaming it over the old one would change the inode, so an equal number
  // shows that the same file was written again.
  const ino_t inode = Inode(path);
  EXPECT_TRUE(WriteDisplayFile(group_, table));
  const auto image = EncodeDeviceTable(table);
  EXPECT_EQ(GetBytes(path), std::string(image.begin(), image.end()));
  EXPECT_EQ(Inode(path), inode);

  // Bytes beyond the table stay: the file is never cut.
  std::ofstream(path, std::ios::binary | std::ios::app) << "tail";
  table.records[0].InputVoltage = 0;
  EXPECT_TRUE(WriteDisplayFile(group_, table));
  const auto next = EncodeDeviceTable(table);
  EXPECT_EQ(GetBytes(path), std::string(next.begin(), next.end()) + "tail");
  EXPECT_EQ(Inode(path), inode);
}

TEST_F(DataLogTest, DisplayFileIsFoundWithoutRegardToCase) {
  // The file already has its full size, so the first call writes the table at once. An empty table
  // encodes to zeros, so any 'x' left over would show.
  std::ofstream(group_ + "disdata.dat", std::ios::binary) << std::string(kDisplayFileSize, 'x');
  DeviceTable table;
  EXPECT_TRUE(WriteDisplayFile(group_, table));
  EXPECT_FALSE(std::filesystem::exists(group_ + "DisData.Dat"));
  EXPECT_EQ(GetBytes(group_ + "disdata.dat"), std::string(kDisplayFileSize, '\0'));
}

}  // namespace
}  // namespace korval::kernel
