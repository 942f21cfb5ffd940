// The decoder does not parse SNMP: cards differ in how they lay out their
// replies, so it slides over the message looking for the byte patterns of the
// objects the polls ask for and reads each value from fixed places behind the
// pattern. Only two things are read structurally: the outer length, which says
// the reply came whole, and the error-status, because a card that lacks an
// object answers with NULLs that the pattern rules would take for data.
#include "kernel/decoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace korval::kernel {
namespace {

// Every read is at most this far past the last byte taken; those read as 0.
constexpr size_t kPadding = 32;
// The work view skips the message header.
constexpr size_t kWorkOffset = 17;

// 1.3.6.1.2.1.33.1 after its first byte 2B.
constexpr std::array<uint8_t, 6> kUpsMibPattern{0x06, 0x01, 0x02, 0x01, 0x21, 0x01};
// 1.3.6.1.4.1.935.1.1.1 after its first two bytes 2B 06.
constexpr std::array<uint8_t, 8> kEnterprisePattern{0x01, 0x04, 0x01, 0x87, 0x27, 0x01, 0x01, 0x01};

constexpr uint8_t kOutputSourceBypass = 4;
constexpr uint8_t kOutputSourceBattery = 5;
constexpr uint8_t kOutputSourceBooster = 6;
constexpr uint8_t kOutputSourceReducer = 7;
constexpr uint8_t kBatteryStatusLow = 3;
constexpr uint8_t kBatteryStatusDepleted = 4;

class Reply {
 public:
  explicit Reply(std::span<const uint8_t> datagram)
      : size_(std::min(datagram.size(), kMaxReplySize)) {
    if (size_ != 0)
      std::memcpy(bytes_.data(), datagram.data(), size_);
    std::memset(bytes_.data() + size_, 0, kPadding);
  }

  size_t size() const { return size_; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  // The work view W[k].
  uint8_t W(size_t k) const { return bytes_[kWorkOffset + k]; }
  const uint8_t* At(size_t i) const { return bytes_.data() + i; }

  template <size_t N>
  bool WorkMatches(size_t k, const std::array<uint8_t, N>& pattern) const {
    return std::memcmp(At(kWorkOffset + k), pattern.data(), N) == 0;
  }
  bool TextAt(size_t at, const char* text, size_t length) const {
    return at + length <= size_ && std::memcmp(At(at), text, length) == 0;
  }
  // Positions of a scan; none when the reply is shorter than 20 bytes.
  size_t ScanEnd() const { return size_ >= 20 ? size_ - 19 : 0; }

 private:
  std::array<uint8_t, kMaxReplySize + kPadding> bytes_;
  size_t size_;
};

// Banker's rounding of v / 10: 10.5 gives 10, 11.5 gives 12.
uint16_t TenthRounded(uint32_t v) {
  uint32_t q = v / 10;
  const uint32_t r = v % 10;
  if (r > 5 || (r == 5 && (q & 1) != 0))
    ++q;
  return static_cast<uint16_t>(q);
}

// A value of the given BER length at p: one byte, or the first two of a longer one.
std::optional<uint16_t> ShortOrLong(uint8_t length, uint8_t first, uint8_t second) {
  if (length == 1)
    return first;
  if (length > 1)
    return static_cast<uint16_t>(first * 256 + second);
  return std::nullopt;
}

// The same with exactly one or two bytes.
std::optional<uint16_t> OneOrTwo(uint8_t length, uint8_t first, uint8_t second) {
  if (length == 1)
    return first;
  if (length == 2)
    return static_cast<uint16_t>(first * 256 + second);
  return std::nullopt;
}

// The value behind an object's name: its BER length and first two bytes.
struct ObjectValue {
  uint8_t length;
  uint8_t first;
  uint8_t second;
};

void SetMinutesRemaining(const ObjectValue& v, DeviceRecord& record) {
  if (auto minutes = OneOrTwo(v.length, v.first, v.second))
    record.RuntimeRemaining = static_cast<uint16_t>(*minutes * 60);
}

uint16_t VoltageInVolts(uint16_t value) {
  return value > 600 ? value / 10 : value;
}

// Values that belong to one datagram only and decide the derived flags.
struct ReplyState {
  uint8_t outputSource = 0;
  uint8_t alarmCount = 0;
  uint8_t batteryStatus = 0;
};

// Where a UPS MIB object stands, counted from W[k+6], the byte after the pattern.
enum class Instance : uint8_t {
  Integer,   // <group>.<object>.0, an INTEGER: length W[k+10], value from W[k+11]
  AnyType,   // the same of any type
  FirstRow,  // <group>.<object>.1.<column>.1 of a table, an INTEGER: length W[k+12]
};

struct UpsMibObject {
  uint8_t group;
  uint8_t object;
  Instance instance;
  uint8_t column;  // FirstRow only
  void (*apply)(const ObjectValue& v, ReplyState& state, DeviceRecord& r);
};

uint16_t AsSent(uint16_t value) {
  return value;
}

// A value of one byte, or the first two of a longer one, into a field.
template <uint16_t DeviceRecord::*Field, uint16_t (*Scale)(uint16_t) = AsSent>
void SetShortOrLong(const ObjectValue& v, ReplyState&, DeviceRecord& r) {
  if (auto value = ShortOrLong(v.length, v.first, v.second))
    r.*Field = Scale(*value);
}

// The first byte of a value into a field.
template <uint8_t DeviceRecord::*Field>
void SetFirstByte(const ObjectValue& v, ReplyState&, DeviceRecord& r) {
  r.*Field = v.first;
}

// The one object read from a short reply (41 to 99 bytes).
constexpr UpsMibObject kMinutesRemaining{
    2, 3, Instance::Integer, 0,  // upsEstimatedMinutesRemaining
    [](const ObjectValue& v, ReplyState&, DeviceRecord& r) { SetMinutesRemaining(v, r); }};

// The objects the polls ask for, under 1.3.6.1.2.1.33.1.
constexpr UpsMibObject kUpsMibObjects[] = {
    {2, 1, Instance::Integer, 0,  // upsBatteryStatus
     [](const ObjectValue& v, ReplyState& s, DeviceRecord&) { s.batteryStatus = v.first; }},
    kMinutesRemaining,
    {2, 4, Instance::Integer, 0,  // upsEstimatedChargeRemaining
     SetFirstByte<&DeviceRecord::BatteryCapacity>},
    {2, 7, Instance::Integer, 0,  // upsBatteryTemperature
     [](const ObjectValue& v, ReplyState&, DeviceRecord& r) {
       r.BatteryTemperature = v.first > 80 ? 0 : v.first;
     }},
    {3, 3, Instance::FirstRow, 2,  // upsInputFrequency
     SetShortOrLong<&DeviceRecord::InputFrequency>},
    {3, 3, Instance::FirstRow, 3,  // upsInputVoltage
     SetShortOrLong<&DeviceRecord::InputVoltage, VoltageInVolts>},
    {4, 1, Instance::Integer, 0,  // upsOutputSource
     [](const ObjectValue& v, ReplyState& s, DeviceRecord&) { s.outputSource = v.first; }},
    {4, 2, Instance::Integer, 0,  // upsOutputFrequency
     SetShortOrLong<&DeviceRecord::OutputFrequency>},
    {4, 4, Instance::FirstRow, 2,  // upsOutputVoltage
     SetShortOrLong<&DeviceRecord::OutputVoltage, VoltageInVolts>},
    {4, 4, Instance::FirstRow, 5,  // upsOutputPercentLoad
     SetFirstByte<&DeviceRecord::OutputLoad>},
    {6, 1, Instance::AnyType, 0,  // upsAlarmsPresent, a Gauge32
     [](const ObjectValue& v, ReplyState& s, DeviceRecord&) { s.alarmCount = v.first; }},
};

// The value of the object at k when it is the one the row names there.
std::optional<ObjectValue> ValueOf(const Reply& reply, size_t k, const UpsMibObject& object) {
  const auto w = [&](size_t i) { return reply.W(k + i); };
  if (w(6) != object.group || w(7) != object.object)
    return std::nullopt;
  switch (object.instance) {
    case Instance::Integer:
      if (w(8) != 0 || w(9) != 0x02)
        return std::nullopt;
      break;
    case Instance::AnyType:
      if (w(8) != 0)
        return std::nullopt;
      break;
    case Instance::FirstRow:
      if (w(8) != 1 || w(9) != object.column || w(10) != 1 || w(11) != 0x02)
        return std::nullopt;
      return ObjectValue{w(12), w(13), w(14)};
  }
  return ObjectValue{w(10), w(11), w(12)};
}

void ApplyUpsMibObject(const Reply& reply, size_t k, ReplyState& state, DeviceRecord& r) {
  for (const UpsMibObject& object : kUpsMibObjects) {
    if (const auto value = ValueOf(reply, k, object)) {
      object.apply(*value, state, r);
      break;
    }
  }

  // The derived fields follow every UPS MIB object, so a reply that lacks the
  // output source, alarms or battery status clears what depends on them.
  r.OnBattery = state.outputSource == kOutputSourceBattery ? 1 : 0;
  r.BoostBuck = 0;
  r.OutputMode = 0;
  r.BypassActive = 0;
  switch (state.outputSource) {
    case kOutputSourceBypass:
      r.OutputMode = 1;
      r.BypassActive = 1;
      break;
    case kOutputSourceBooster:
      r.OutputMode = 2;
      r.BoostBuck = 1;
      break;
    case kOutputSourceReducer:
      r.OutputMode = 3;
      r.BoostBuck = 1;
      break;
  }
  r.UpsFault = state.alarmCount == 1 && r.BypassActive == 0 && r.OutputVoltage > 80 ? 1 : 0;
  if (state.batteryStatus == kBatteryStatusDepleted) {
    r.BatteryDepleted = 1;
    r.UpsFault = 0;
  } else {
    r.BatteryDepleted = 0;
  }
  r.BatteryLow = state.batteryStatus == kBatteryStatusLow ? 1 : 0;
  if (r.BatteryCapacity > 98)
    r.BatteryCapacity = 100;
  if (r.OutputFrequency > 100)
    r.OutputFrequency = TenthRounded(r.OutputFrequency);
  if (r.InputFrequency > 100)
    r.InputFrequency = TenthRounded(r.InputFrequency);
}

// Enterprise 935 objects; W[k+11], the instance, and W[k+12], the type, are not looked at.
void ApplyEnterpriseObject(const Reply& reply, size_t k, DeviceRecord& r) {
  const auto w = [&](size_t i) { return reply.W(k + i); };
  const uint8_t group = w(8);
  const uint8_t column = w(9);
  const uint8_t row = w(10);
  const uint8_t length = w(13);
  const uint8_t p = w(14);
  const uint8_t q = w(15);
  const std::optional<uint16_t> v = OneOrTwo(length, p, q);
  const std::optional<uint8_t> lastByte = length == 1   ? std::optional<uint8_t>(p)
                                          : length == 2 ? std::optional<uint8_t>(q)
                                                        : std::nullopt;

  if (group == 8 && (column == 2 || column == 3) && row >= 2 && row <= 4) {
    uint16_t* const values[2][3] = {{&r.EntValue1, &r.EntValue2, &r.EntValue3},
                                    {&r.EntValue4, &r.EntValue5, &r.EntValue6}};
    if (v)
      *values[column - 2][row - 2] = TenthRounded(*v);
  } else if (group == 8 && column == 3 && row >= 5 && row <= 7) {
    uint8_t* const bytes[3] = {&r.EntByte1, &r.EntByte2, &r.EntByte3};
    if (lastByte)
      *bytes[row - 5] = *lastByte;
  } else if (group == 9 && column == 1) {
    if (row == 1) {
      if (v)
        r.EntStatus1 = static_cast<uint8_t>(TenthRounded(*v));
    } else if (row == 2) {
      if (lastByte)
        r.EntStatus2 = *lastByte;
    } else if (row == 3) {
      r.EntStatusCount = p == 1 ? static_cast<uint8_t>(r.EntStatusCount + 1) : 0;
    } else if (row >= 4 && row <= 11) {
      r.EntAlarm[row - 4] = p;
    }
  }
}

// Walks one BER header at pos: the tag, then a short or 81/82 long length whose
// content must lie inside the reply. Leaves pos on the content.
std::optional<size_t> WalkHeader(const Reply& reply, size_t& pos, uint8_t tag) {
  const size_t n = reply.size();
  if (pos + 2 > n || reply[pos] != tag)
    return std::nullopt;
  size_t length = reply[pos + 1];
  pos += 2;
  if (length == 0x81 || length == 0x82) {
    const size_t bytes = length - 0x80;
    if (pos + bytes > n)
      return std::nullopt;
    length = bytes == 1 ? reply[pos] : reply[pos] * 256 + reply[pos + 1];
    pos += bytes;
  } else if (length > 0x7F) {
    return std::nullopt;
  }
  if (length > n - pos)
    return std::nullopt;
  return length;
}

// The error-status of a GetResponse, or nullopt when the header does not walk.
std::optional<uint32_t> ErrorStatus(const Reply& reply) {
  size_t pos = 0;
  if (!WalkHeader(reply, pos, 0x30))
    return std::nullopt;
  for (uint8_t tag : {uint8_t{0x02}, uint8_t{0x04}}) {  // version, community
    const auto length = WalkHeader(reply, pos, tag);
    if (!length)
      return std::nullopt;
    pos += *length;
  }
  if (!WalkHeader(reply, pos, 0xA2))
    return std::nullopt;
  const auto idLength = WalkHeader(reply, pos, 0x02);
  if (!idLength)
    return std::nullopt;
  pos += *idLength;
  const auto statusLength = WalkHeader(reply, pos, 0x02);
  if (!statusLength || *statusLength == 0 || *statusLength > 4)
    return std::nullopt;
  uint32_t status = 0;
  for (size_t i = 0; i < *statusLength; ++i)
    status = status << 8 | reply[pos + i];
  return status;
}

bool CompleteMessage(const Reply& reply) {
  const size_t n = reply.size();
  if (reply[1] == 0x81)
    return n == reply[2] + 3u;
  if (reply[1] == 0x82)
    return n == reply[2] * 256u + reply[3] + 4u;
  return false;
}

void Stamp(DeviceTable& table, int d, const ReplyTime& now) {
  table.records[d].LastReply = now.local;
  table.lastReplySteady[d] = now.steady;
}

// A device number the table can hold, or -1.
int Listed(const DeviceDirectory& devices, const std::string& sender) {
  const int d = devices.FindDevice(sender);
  return d >= 0 && static_cast<size_t>(d) < kMaxDevices ? d : -1;
}

void CopyAgentStatus(const Reply& reply, DeviceRecord& r) {
  const auto be16 = [&](size_t at) {
    return static_cast<uint16_t>(reply[at] * 256 + reply[at + 1]);
  };
  r.InputVoltage = be16(5);
  r.OutputVoltage = be16(7);
  r.RuntimeRemaining = be16(9);
  r.OutputLoad = reply[11];
  r.BatteryCapacity = reply[12];
  r.InputFrequency = reply[13];
  r.OutputFrequency = reply[14];
  r.BatteryTemperature = reply[15] > 80 ? 0 : reply[15];
  r.BoostBuck = reply[16];
  r.OutputMode = reply[17];
  r.OnBattery = reply[18];
  r.BatteryLow = reply[19];
  r.AgentAlarmA = reply[20];
  r.AgentAlarmB = reply[21];
  r.BatteryDepleted = reply[22];
  r.UpsFault = reply[23];
  r.AgentCondition = reply[24] == 1 ? 1 : 0;
  if (reply[25] != 1) {
    r.AgentLatch = 0;
  } else if (r.AgentLatch == 0) {
    r.AgentLatch = 3;
  }
  r.DeviceKind = kKindAgent;
}

}  // namespace

void DecodeReply(std::span<const uint8_t> datagram, const std::string& sender, const ReplyTime& now,
                 DeviceTable& table, DeviceDirectory& devices) {
  const Reply reply(datagram);
  const size_t n = reply.size();
  const bool snmp = reply[0] == 0x30;
  bool addDevice = false;

  // A sender that is not listed gets the next device number while the list has room.
  const auto lookUp = [&]() -> int {
    const int d = Listed(devices, sender);
    if (d != -1)
      return d;
    const size_t count = devices.DeviceCount();
    if (count >= kMaxDevices)
      return -1;
    addDevice = true;
    return static_cast<int>(count);
  };

  if (snmp && n >= 7 && reply.TextAt(n - 7, "vantrox", 7)) {
    if (const int d = lookUp(); d != -1)
      table.records[d].DeviceKind = kKindVantrox;
  }
  if (snmp && n >= 7 &&
      (reply.TextAt(n - 7, "S Agent", 7) || (n >= 8 && reply.TextAt(n - 8, "S Agent", 7)))) {
    if (const int d = lookUp(); d != -1)
      table.records[d].DeviceKind = kKindSAgent;
  }

  if (snmp && n > 40 && n < 100) {
    if (const int d = Listed(devices, sender); d != -1) {
      DeviceRecord& record = table.records[d];
      // As for full replies: an error reply (or a header that does not walk)
      // still refreshes the link, but its bindings are not data.
      const bool decodable = ErrorStatus(reply) == 0u;
      for (size_t k = 0; k < reply.ScanEnd(); ++k) {
        if (!reply.WorkMatches(k, kUpsMibPattern))
          continue;
        if (decodable) {
          if (const auto minutes = ValueOf(reply, k, kMinutesRemaining))
            SetMinutesRemaining(*minutes, record);
        }
        Stamp(table, d, now);
        record.AgentCondition = 0;
      }
    }
  }

  if (snmp && n > 200 && CompleteMessage(reply)) {
    if (const int d = lookUp(); d != -1) {
      DeviceRecord& record = table.records[d];
      // A card that lacks an object answers with an error and NULL values;
      // those bindings, and those of a header that does not walk, are not data.
      if (ErrorStatus(reply) == 0u) {
        ReplyState state;
        for (size_t k = 0; k < reply.ScanEnd(); ++k) {
          if (reply.WorkMatches(k, kUpsMibPattern))
            ApplyUpsMibObject(reply, k, state, record);
          if (reply.WorkMatches(k, kEnterprisePattern))
            ApplyEnterpriseObject(reply, k, record);
        }
      }
      Stamp(table, d, now);
      record.AgentCondition = 0;
    }
  }

  if (addDevice)
    devices.AddDevice(sender);

  if (n >= 3 && reply.TextAt(0, "QVT", 3)) {
    int d = Listed(devices, sender);
    if (d != -1)
      Stamp(table, d, now);
    if (n == 30 && reply[3] == 'R' && reply[4] == 0x01 && reply.TextAt(27, "END", 3)) {
      if (d == -1) {
        const size_t count = devices.DeviceCount();
        if (count >= kMaxDevices)
          return;
        devices.AddDevice(sender);
        d = static_cast<int>(count);
      }
      CopyAgentStatus(reply, table.records[d]);
    }
  }
}

}  // namespace korval::kernel
