// The daily CSV data log of a device and the display file "DisData.Dat".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/data_root.h"
#include "kernel/device_table.h"
#include "kernel/texts.h"

namespace korval::kernel {


enum class DataLogResult {
  CreatedMonthDirectory,  // no line this time
  CreatedDayFile,         // header only
  WroteSample,
  Failed,
};

// One data-log step for a device that is due to log (enabled, answering,
// settled: the caller decides). Its folder is groupDirectory + device + "/",
// each name found regardless of case.
DataLogResult WriteDataLog(const std::string& groupDirectory, std::string_view device,
                           const DeviceRecord& record, DateTime now, const std::string& separator,
                           const KernelTexts& texts);

// "hh:nn:ss<sep>InputVoltage<sep>OutputVoltage<sep>InputFrequency<sep>OutputLoad<sep>BatteryCapacity<sep>BatteryTemperature"
std::string DataLogSample(const DeviceRecord& record, DateTime now, const std::string& separator);

// The 5120 bytes of the display file, kept from one tick to the next: most
// records have not changed in a second (one device is polled per tick), and
// only a record that differs from the one last encoded is encoded again.
class DisplayImage {
 public:
  std::span<const uint8_t, kDisplayFileSize> Update(const DeviceTable& table);

 private:
  std::array<uint8_t, kDisplayFileSize> bytes_{};
  std::array<DeviceRecord, kMaxDevices> encoded_{};
  bool filled_ = false;
};

// Writes the 5120 bytes at offset 0 when the file exists (in any spelling);
// creates it empty otherwise (the table goes in from the next tick on).
bool WriteDisplayFile(const std::string& groupDirectory,
                      std::span<const uint8_t, kDisplayFileSize> image);
bool WriteDisplayFile(const std::string& groupDirectory, const DeviceTable& table);

}  // namespace korval::kernel
