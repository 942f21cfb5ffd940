// The daily data log waits twice before its first sample (month directory,
// then the header line), so a new month starts logging at the device's third
// evaluation and a new day at its second. The display file is overwritten in
// place because the display program may hold it open by name.
#include "kernel/data_log.h"

#include <cerrno>

#include "common/formats/display_file.h"
#include "common/platform/files.h"

namespace korval::kernel {

namespace {

DataLogResult AppendSample(files::LockedFile& file, const DeviceRecord& record, DateTime now,
                           const std::string& separator) {
  return file.Append(DataLogSample(record, now, separator) + "\r\n") ? DataLogResult::WroteSample
                                                                    : DataLogResult::Failed;
}

// The exact spelling is missing: another spelling may be there.
bool NotThere(int error) {
  return error == ENOENT || error == ENOTDIR;
}

}  // namespace

DataLogResult WriteDataLog(const std::string& groupDirectory, std::string_view device,
                           const DeviceRecord& record, DateTime now, const std::string& separator,
                           const KernelTexts& texts) {
  const std::string month = std::to_string(ToLocalTime(now).month);
  const std::string day = FormatYyyyMmDd(now) + ".CSV";
  // Nearly every step finds the day file under exactly these names, which is
  // what the look-up regardless of case would give too (a name of the exact
  // spelling wins): open it first, and look at the folders only when that fails.
  {
    std::string exact = groupDirectory;
    exact.append(device).append("/").append(month).append("/").append(day);
    files::LockedFile file(exact, files::LockedFile::Mode::Append, false);
    if (file.ok())
      return AppendSample(file, record, now, separator);
    if (!NotThere(errno))
      return DataLogResult::Failed;  // there but held by another program: this sample is lost
  }
  const std::string deviceDirectory = files::Resolve(groupDirectory, device) + "/";
  const std::string monthDirectory = files::Resolve(deviceDirectory, month);
  const std::string dayFile = files::Resolve(monthDirectory + "/", day);
  {
    files::LockedFile file(dayFile, files::LockedFile::Mode::Append, false);
    if (file.ok())
      return AppendSample(file, record, now, separator);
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
  // Every tick but the first after a removal finds "DisData.Dat" in exactly
  // that spelling, which the look-up regardless of case would give too.
  {
    files::LockedFile file(groupDirectory + kDisplayFileName, files::LockedFile::Mode::ReadWrite,
                           false);
    if (file.ok())
      return file.WriteAt(0, EncodeDisplayFile(table.records));
    if (!NotThere(errno))
      return false;  // held by another program: the next tick writes it
  }
  return korval::WriteDisplayFile(groupDirectory, table.records);
}

}  // namespace korval::kernel
