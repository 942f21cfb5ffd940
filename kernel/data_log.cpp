// The daily data log waits twice before its first sample (month directory,
// then the header line), so a new month starts logging at the device's third
// evaluation and a new day at its second. The display file is overwritten in
// place because the display program may hold it open by name.
#include "kernel/data_log.h"

#include "common/files.h"

namespace korval::kernel {

DataLogResult WriteDataLog(const std::string& deviceDirectory, const DeviceRecord& record,
                           DateTime now, const std::string& separator, const KernelTexts& texts) {
  const std::string monthName = std::to_string(ToLocalTime(now).month);
  const std::string monthDirectory = files::Resolve(deviceDirectory, monthName);
  if (!files::IsDirectory(monthDirectory)) {
    return files::MakeDirectory(monthDirectory) ? DataLogResult::CreatedMonthDirectory
                                                : DataLogResult::Failed;
  }
  const std::string dayFile =
      files::Resolve(deviceDirectory, monthName + "/" + FormatYyyyMmDd(now) + ".CSV");
  if (!files::Exists(dayFile)) {
    return files::AppendLine(dayFile, texts.DataLogHeader(separator))
               ? DataLogResult::CreatedDayFile
               : DataLogResult::Failed;
  }
  return files::AppendLine(dayFile, DataLogSample(record, now, separator))
             ? DataLogResult::WroteSample
             : DataLogResult::Failed;
}

std::string DataLogSample(const DeviceRecord& record, DateTime now, const std::string& separator) {
  std::string line = FormatHhNnSs(now);
  for (const unsigned value :
       {unsigned{record.InputVoltage}, unsigned{record.OutputVoltage},
        unsigned{record.InputFrequency}, unsigned{record.OutputLoad},
        unsigned{record.BatteryCapacity}, unsigned{record.BatteryTemperature}}) {
    line += separator + std::to_string(value);
  }
  return line;
}

bool WriteDisplayFile(const std::string& groupDirectory, const DeviceTable& table) {
  const std::string path = files::Resolve(groupDirectory, kDisplayFile);
  if (!files::Exists(path))
    return files::Touch(path);
  const auto image = EncodeDeviceTable(table);
  return files::WriteAt(path, 0, image, files::Create::No);
}

}  // namespace korval::kernel
