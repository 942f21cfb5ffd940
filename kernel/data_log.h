// The daily CSV data log of a device and the display file "DisData.Dat".
#pragma once

#include <string>
#include <string_view>

#include "common/base/clock.h"
#include "common/formats/data_root.h"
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

// Writes the 5120 bytes at offset 0 when the file exists (in any spelling);
// creates it empty otherwise (the table goes in from the next tick on).
bool WriteDisplayFile(const std::string& groupDirectory, const DeviceTable& table);

}  // namespace korval::kernel
