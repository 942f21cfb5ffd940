// The daily data log waits twice before its first sample (month directory,
// then the header line), so a new month starts logging at the device's third
// evaluation and a new day at its second. The display file is overwritten in
// place because the display program may hold it open by name.
#include "kernel/data_log.h"

#include "common/files.h"

namespace korval::kernel {

DataLogResult WriteDataLog(const std::string& deviceDirectory, const DeviceRecord& record,
                           DateTime now, const std::string& separator, const KernelTexts& texts) {
  const std::string monthDirectory =
      files::Resolve(deviceDirectory, std::to_string(ToLocalTime(now).month));
  const std::string dayFile = files::Resolve(monthDirectory + "/", FormatYyyyMmDd(now) + ".CSV");
  // Nearly every step finds the day file there: open it first and look at the
  // folder only when that fails.
  {
    files::LockedFile file(dayFile, files::LockedFile::Mode::Append, false);
    if (file.ok()) {
      return file.Append(DataLogSample(record, now, separator) + "\r\n")
                 ? DataLogResult::WroteSample
                 : DataLogResult::Failed;
    }
  }
  if (!files::IsDirectory(monthDirectory)) {
    return files::MakeDirectory(monthDirectory) ? DataLogResult::CreatedMonthDirectory
                                                : DataLogResult::Failed;
  }
  // There but held by another program: this sample is lost.
  if (files::Exists(dayFile))
    return DataLogResult::Failed;
  return files::AppendLine(dayFile, texts.DataLogHeader(separator)) ? DataLogResult::CreatedDayFile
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
  return korval::WriteDisplayFile(groupDirectory, table.records);
}

}  // namespace korval::kernel
