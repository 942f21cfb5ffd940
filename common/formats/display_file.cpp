#include "common/formats/display_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/platform/files.h"

namespace korval {
namespace {

// A field of the record and the member that holds it.
using Member = std::variant<uint8_t DeviceRecord::*, uint16_t DeviceRecord::*,
                            DateTime DeviceRecord::*, std::array<uint8_t, 8> DeviceRecord::*>;

struct Field {
  size_t offset;
  size_t size;
  Member member;
};

// The record's 80 bytes, little-endian; bytes no field names are reserved and 0.
constexpr Field kRecordLayout[] = {
    {0, 2, &DeviceRecord::InputVoltage},
    {2, 2, &DeviceRecord::OutputVoltage},
    {4, 2, &DeviceRecord::RuntimeRemaining},
    {6, 1, &DeviceRecord::OutputLoad},
    {7, 1, &DeviceRecord::BatteryCapacity},
    {8, 2, &DeviceRecord::InputFrequency},
    {10, 2, &DeviceRecord::OutputFrequency},
    {12, 1, &DeviceRecord::BatteryTemperature},
    {13, 1, &DeviceRecord::BoostBuck},
    {14, 1, &DeviceRecord::OutputMode},
    {15, 1, &DeviceRecord::BypassActive},
    {16, 1, &DeviceRecord::OnBattery},
    {17, 1, &DeviceRecord::BatteryLow},
    {18, 1, &DeviceRecord::AgentAlarmA},
    {19, 1, &DeviceRecord::AgentAlarmB},
    {20, 1, &DeviceRecord::BatteryDepleted},
    {21, 1, &DeviceRecord::UpsFault},
    {25, 1, &DeviceRecord::AgentLatch},
    {30, 1, &DeviceRecord::AgentCondition},
    {31, 1, &DeviceRecord::DeviceKind},
    {32, 2, &DeviceRecord::BatteryDate},
    {40, 8, &DeviceRecord::LastReply},  // the IEEE 754 bits of the DateTime
    {48, 2, &DeviceRecord::EntValue1},
    {50, 2, &DeviceRecord::EntValue2},
    {52, 2, &DeviceRecord::EntValue3},
    {54, 2, &DeviceRecord::EntValue4},
    {56, 2, &DeviceRecord::EntValue5},
    {58, 2, &DeviceRecord::EntValue6},
    {60, 1, &DeviceRecord::EntByte1},
    {61, 1, &DeviceRecord::EntByte2},
    {62, 1, &DeviceRecord::EntByte3},
    {63, 1, &DeviceRecord::EntStatus1},
    {64, 1, &DeviceRecord::EntStatus2},
    {65, 1, &DeviceRecord::EntStatusCount},
    {66, 8, &DeviceRecord::EntAlarm},  // one byte each
    {74, 1, &DeviceRecord::LinkLost},
    {75, 1, &DeviceRecord::PollCount},
    {76, 1, &DeviceRecord::OutputOff},
};

// Each field as wide as its member, inside the record and after the one before.
constexpr bool LayoutHolds() {
  size_t next = 0;
  for (const Field& field : kRecordLayout) {
    const size_t width = std::visit(
        [](auto member) { return sizeof(std::declval<DeviceRecord>().*member); }, field.member);
    if (field.offset < next || field.size != width || field.offset + field.size > kDeviceRecordSize)
      return false;
    next = field.offset + field.size;
  }
  return true;
}
static_assert(LayoutHolds());

template <typename T>
uint64_t Bits(const T& value) {
  if constexpr (std::is_same_v<T, DateTime>)
    return std::bit_cast<uint64_t>(value);
  else
    return value;
}

template <typename T>
T FromBits(uint64_t bits) {
  if constexpr (std::is_same_v<T, DateTime>)
    return std::bit_cast<DateTime>(bits);
  else
    return static_cast<T>(bits);
}

template <typename T>
void Put(const T& value, std::span<uint8_t> out) {
  if constexpr (std::is_same_v<T, std::array<uint8_t, 8>>) {
    std::copy(value.begin(), value.end(), out.begin());
  } else {
    const uint64_t bits = Bits(value);
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<uint8_t>(bits >> (8 * i));
  }
}

template <typename T>
void Get(std::span<const uint8_t> in, T& value) {
  if constexpr (std::is_same_v<T, std::array<uint8_t, 8>>) {
    std::copy(in.begin(), in.end(), value.begin());
  } else {
    uint64_t bits = 0;
    for (size_t i = 0; i < in.size(); ++i)
      bits |= static_cast<uint64_t>(in[i]) << (8 * i);
    value = FromBits<T>(bits);
  }
}

// Each field is read and written by code of its own, unrolled from the table:
// the kernel writes all 64 records every second, and a loop that looked up
// each member at run time took several times as long.
template <size_t I>
void EncodeField(const DeviceRecord& r, std::span<uint8_t, kDeviceRecordSize> out) {
  constexpr Field field = kRecordLayout[I];
  constexpr auto member = std::get<field.member.index()>(field.member);
  Put(r.*member, out.subspan<field.offset, field.size>());
}

template <size_t I>
void DecodeField(std::span<const uint8_t, kDeviceRecordSize> in, DeviceRecord& r) {
  constexpr Field field = kRecordLayout[I];
  constexpr auto member = std::get<field.member.index()>(field.member);
  Get(in.subspan<field.offset, field.size>(), r.*member);
}

template <size_t... I>
void EncodeFields(const DeviceRecord& r, std::span<uint8_t, kDeviceRecordSize> out,
                  std::index_sequence<I...>) {
  (EncodeField<I>(r, out), ...);
}

template <size_t... I>
void DecodeFields(std::span<const uint8_t, kDeviceRecordSize> in, DeviceRecord& r,
                  std::index_sequence<I...>) {
  (DecodeField<I>(in, r), ...);
}

constexpr auto kFieldIndices = std::make_index_sequence<std::size(kRecordLayout)>();

}  // namespace

void EncodeDeviceRecord(const DeviceRecord& r, std::span<uint8_t, kDeviceRecordSize> out) {
  std::fill(out.begin(), out.end(), uint8_t{0});
  EncodeFields(r, out, kFieldIndices);
}

DeviceRecord DecodeDeviceRecord(std::span<const uint8_t, kDeviceRecordSize> in) {
  DeviceRecord r;
  DecodeFields(in, r, kFieldIndices);
  return r;
}

std::array<uint8_t, kDisplayFileSize> EncodeDisplayFile(
    const std::array<DeviceRecord, kMaxDevices>& records) {
  std::array<uint8_t, kDisplayFileSize> out{};
  for (size_t i = 0; i < kMaxDevices; ++i) {
    EncodeDeviceRecord(records[i], std::span<uint8_t, kDeviceRecordSize>(
                                       out.data() + i * kDeviceRecordSize, kDeviceRecordSize));
  }
  return out;
}

namespace {

std::optional<std::chrono::system_clock::time_point> ModificationTime(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return std::nullopt;
  const auto since =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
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
  if (!file.ok())
    return result;
  result.modified = ModificationTime(file.fd());
  if (!result.modified)
    return result;
  if (now - *result.modified > staleAfter) {
    result.state = DisplayFile::State::Stale;
    return result;
  }
  const auto bytes = file.ReadAt(0, kDisplayFileSize);
  if (!bytes)
    return result;
  result.state = DisplayFile::State::Fresh;
  for (size_t i = 0; (i + 1) * kDeviceRecordSize <= bytes->size(); ++i) {
    result.records[i] = DecodeDeviceRecord(std::span<const uint8_t, kDeviceRecordSize>(
        bytes->data() + i * kDeviceRecordSize, kDeviceRecordSize));
  }
  return result;
}

bool WriteDisplayFile(const std::string& groupFolder,
                      const std::array<DeviceRecord, kMaxDevices>& records) {
  const std::string path = files::Resolve(groupFolder, kDisplayFileName);
  const auto image = EncodeDisplayFile(records);
  if (files::WriteAt(path, 0, image, files::Create::No))
    return true;
  // A missing file is created empty in this tick and filled in place from the next one on.
  return !files::Exists(path) && files::Touch(path);
}

}  // namespace korval
