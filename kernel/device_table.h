// The kernel's picture of its devices: 64 device records whose 80-byte layout
// is also the layout of "DisData.Dat" (common/formats/display_file.h).
#pragma once

#include <array>
#include <optional>

#include "common/base/clock.h"
#include "common/formats/display_file.h"

namespace korval::kernel {

using korval::DecodeDeviceRecord;
using korval::DeviceKind;
using korval::DeviceRecord;
using korval::EncodeDeviceRecord;
using korval::kDeviceRecordSize;
using korval::kDisplayFileSize;
using korval::kKindAgent;
using korval::kKindSAgent;
using korval::kKindUnidentified;
using korval::kKindVantrox;
using korval::kMaxDevices;

struct DeviceTable {
  std::array<DeviceRecord, kMaxDevices> records{};
  // When the last reply was accepted, on the monotonic clock; the link check and
  // the data-log freshness measure ages from here, so a wall-clock jump cannot
  // fake a lost link. Empty until the first reply.
  std::array<std::optional<SteadyTime>, kMaxDevices> lastReplySteady{};
};

// The 5120 bytes of "DisData.Dat".
inline std::array<uint8_t, kDisplayFileSize> EncodeDeviceTable(const DeviceTable& table) {
  return EncodeDisplayFile(table.records);
}

}  // namespace korval::kernel
