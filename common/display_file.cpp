#include "common/display_file.h"

#include <sys/stat.h>

#include <bit>
#include <cstring>

#include "common/files.h"

namespace korval {
namespace {

void Put16(std::span<uint8_t, kDeviceRecordSize> out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v & 0xFF);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}

uint16_t Get16(std::span<const uint8_t, kDeviceRecordSize> in, size_t at) {
  return static_cast<uint16_t>(in[at] | (in[at + 1] << 8));
}

}  // namespace

void EncodeDeviceRecord(const DeviceRecord& r, std::span<uint8_t, kDeviceRecordSize> out) {
  std::memset(out.data(), 0, out.size());
  Put16(out, 0, r.InputVoltage);
  Put16(out, 2, r.OutputVoltage);
  Put16(out, 4, r.RuntimeRemaining);
  out[6] = r.OutputLoad;
  out[7] = r.BatteryCapacity;
  Put16(out, 8, r.InputFrequency);
  Put16(out, 10, r.OutputFrequency);
  out[12] = r.BatteryTemperature;
  out[13] = r.BoostBuck;
  out[14] = r.OutputMode;
  out[15] = r.BypassActive;
  out[16] = r.OnBattery;
  out[17] = r.BatteryLow;
  out[18] = r.AgentAlarmA;
  out[19] = r.AgentAlarmB;
  out[20] = r.BatteryDepleted;
  out[21] = r.UpsFault;
  out[25] = r.AgentLatch;
  out[30] = r.AgentCondition;
  out[31] = r.DeviceKind;
  Put16(out, 32, r.BatteryDate);
  const uint64_t bits = std::bit_cast<uint64_t>(r.LastReply);
  for (size_t i = 0; i < 8; ++i)
    out[40 + i] = static_cast<uint8_t>(bits >> (8 * i));
  Put16(out, 48, r.EntValue1);
  Put16(out, 50, r.EntValue2);
  Put16(out, 52, r.EntValue3);
  Put16(out, 54, r.EntValue4);
  Put16(out, 56, r.EntValue5);
  Put16(out, 58, r.EntValue6);
  out[60] = r.EntByte1;
  out[61] = r.EntByte2;
  out[62] = r.EntByte3;
  out[63] = r.EntStatus1;
  out[64] = r.EntStatus2;
  out[65] = r.EntStatusCount;
  for (size_t i = 0; i < r.EntAlarm.size(); ++i)
    out[66 + i] = r.EntAlarm[i];
  out[74] = r.LinkLost;
  out[75] = r.PollCount;
  out[76] = r.OutputOff;
}

DeviceRecord DecodeDeviceRecord(std::span<const uint8_t, kDeviceRecordSize> in) {
  DeviceRecord r;
  r.InputVoltage = Get16(in, 0);
  r.OutputVoltage = Get16(in, 2);
  r.RuntimeRemaining = Get16(in, 4);
  r.OutputLoad = in[6];
  r.BatteryCapacity = in[7];
  r.InputFrequency = Get16(in, 8);
  r.OutputFrequency = Get16(in, 10);
  r.BatteryTemperature = in[12];
  r.BoostBuck = in[13];
  r.OutputMode = in[14];
  r.BypassActive = in[15];
  r.OnBattery = in[16];
  r.BatteryLow = in[17];
  r.AgentAlarmA = in[18];
  r.AgentAlarmB = in[19];
  r.BatteryDepleted = in[20];
  r.UpsFault = in[21];
  r.AgentLatch = in[25];
  r.AgentCondition = in[30];
  r.DeviceKind = in[31];
  r.BatteryDate = Get16(in, 32);
  uint64_t bits = 0;
  for (size_t i = 0; i < 8; ++i)
    bits |= static_cast<uint64_t>(in[40 + i]) << (8 * i);
  r.LastReply = std::bit_cast<double>(bits);
  r.EntValue1 = Get16(in, 48);
  r.EntValue2 = Get16(in, 50);
  r.EntValue3 = Get16(in, 52);
  r.EntValue4 = Get16(in, 54);
  r.EntValue5 = Get16(in, 56);
  r.EntValue6 = Get16(in, 58);
  r.EntByte1 = in[60];
  r.EntByte2 = in[61];
  r.EntByte3 = in[62];
  r.EntStatus1 = in[63];
  r.EntStatus2 = in[64];
  r.EntStatusCount = in[65];
  for (size_t i = 0; i < r.EntAlarm.size(); ++i)
    r.EntAlarm[i] = in[66 + i];
  r.LinkLost = in[74];
  r.PollCount = in[75];
  r.OutputOff = in[76];
  return r;
}

std::array<uint8_t, kDisplayFileSize> EncodeDisplayFile(
    const std::array<DeviceRecord, kMaxDevices>& records) {
  std::array<uint8_t, kDisplayFileSize> out{};
  // Record i starts at i times the record size, so device 2 begins at byte 160. The position is
  // the device number, and unused devices still take up their place.
  for (size_t i = 0; i < kMaxDevices; ++i) {
    EncodeDeviceRecord(records[i], std::span<uint8_t, kDeviceRecordSize>(
                                       out.data() + i * kDeviceRecordSize, kDeviceRecordSize));
  }
  return out;
}

namespace {

// Takes an open descriptor rather than a path, so the time belongs to the very file whose bytes
// are read afterwards, even if the name is given to another file meanwhile.
std::optional<std::chrono::system_clock::time_point> ModificationTime(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return std::nullopt;
  const auto since =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  // The file time has nanoseconds; the cast cuts it to the resolution of the system clock.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace

DisplayFile ReadDisplayFile(const std::string& groupFolder,
                            std::chrono::system_clock::time_point now,
                            std::chrono::seconds staleAfter) {
  DisplayFile result;
  files::LockedFile file(files::Resolve(groupFolder, kDisplayFileName),
                         files::LockedFile::Mode::Read, false);
  // This and the other early returns without a state leave the result at its defaults, with no
  // records decoded.
  if (!file.ok())
    return result;
  result.modified = ModificationTime(file.fd());
  if (!result.modified)
    return result;
  // An age of exactly staleAfter still counts as fresh, and so does a modification time ahead of
  // now, whose age is negative. A stale result carries the time but no records.
  if (now - *result.modified > staleAfter) {
    result.state = DisplayFile::State::Stale;
    return result;
  }
  const auto bytes = file.ReadAt(0, kDisplayFileSize);
  if (!bytes)
    return result;
  result.state = DisplayFile::State::Fresh;
  // Only whole records are decoded: 200 bytes yield two, and the remaining 40 are ignored. Devices
  // beyond the data keep default records, so an empty file can be Fresh without any device data.
  for (size_t i = 0; (i + 1) * kDeviceRecordSize <= bytes->size(); ++i) {
    result.records[i] = DecodeDeviceRecord(std::span<const uint8_t, kDeviceRecordSize>(
        bytes->data() + i * kDeviceRecordSize, kDeviceRecordSize));
  }
  return result;
}

bool WriteDisplayFile(const std::string& groupFolder,
                      const std::array<DeviceRecord, kMaxDevices>& records) {
  const std::string path = files::Resolve(groupFolder, kDisplayFileName);
  // The image is complete before the file is touched, so it goes out in a single write from offset
  // 0.
  const auto image = EncodeDisplayFile(records);
  // Create::No leaves a missing file to the fallback below, which also returns true although no
  // record has been stored yet. If the file exists and the write failed, the result is false.
  if (files::WriteAt(path, 0, image, files::Create::No))
    return true;
  // A missing file is created empty in this tick and filled in place from the next one on.
  return !files::Exists(path) && files::Touch(path);
}

}  // namespace korval
