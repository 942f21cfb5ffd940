#include "display/live_view.h"

#include <cmath>

#include "common/operator_text.h"

namespace korval::display {
namespace {

constexpr double kSecondsPerDay = 86400.0;

struct StateLook {
  DeviceState state;
  const char* key;
  QRgb colour;
};

constexpr StateLook kStates[] = {
    {DeviceState::NoData, "Dsp37", 0xd0d0d0},    {DeviceState::LinkLost, "Dsp35", 0x9e9e9e},
    {DeviceState::Fault, "Dsp33", 0xe53935},     {DeviceState::BatteryLow, "Dsp32", 0xff7043},
    {DeviceState::OnBattery, "Dsp31", 0xffca28}, {DeviceState::OutputOff, "Dsp36", 0xab47bc},
    {DeviceState::Bypass, "Dsp34", 0x42a5f5},    {DeviceState::Linked, "Dsp30", 0x66bb6a},
};

const StateLook& LookOf(DeviceState state) {
  for (const StateLook& look : kStates) {
    if (look.state == state)
      return look;
  }
  return kStates[0];
}

QString ReplyAge(DateTime lastReply, DateTime now, const DisplayTexts& texts) {
  if (lastReply <= 0.0 || !std::isfinite(lastReply))
    return texts.Get("Dsp45");
  const double seconds = std::max(0.0, std::round((now - lastReply) * kSecondsPerDay));
  return texts.Get("Dsp46").arg(static_cast<qint64>(std::min(seconds, 1e12)));
}

}  // namespace

QString StateText(DeviceState state, const DisplayTexts& texts) {
  return texts.Get(LookOf(state).key);
}

QColor StateColour(DeviceState state) {
  return QColor(LookOf(state).colour);
}

QString KindText(uint8_t kind, const DisplayTexts& texts) {
  switch (kind) {
    case kKindAgent:
      return texts.Get("Dsp41");
    case kKindVantrox:
      return texts.Get("Dsp42");
    case kKindSAgent:
      return texts.Get("Dsp43");
    default:
      return texts.Get("Dsp40");
  }
}

std::vector<DeviceRow> BuildRows(const std::vector<std::string>& addresses,
                                 const std::vector<std::string>& names, const DisplayFile& file,
                                 DateTime now, const DisplayTexts& texts) {
  std::vector<DeviceRow> rows;
  const size_t count = std::min(addresses.size(), kMaxDevices);
  for (size_t i = 0; i < count; ++i) {
    const DeviceRecord& r = file.records[i];
    DeviceRow row;
    row.address = QString::fromStdString(Printable(addresses[i]));
    row.name = QString::fromStdString(Printable(i < names.size() ? names[i] : addresses[i]));
    row.state = StateOf(r, file.HasData());
    row.stateText = StateText(row.state, texts);
    if (file.HasData()) {
      row.kind = KindText(r.DeviceKind, texts);
      row.replyAge = ReplyAge(r.LastReply, now, texts);
      if (r.BatteryDate != 0)
        row.batteryDate = QString::fromStdString(IsoDate(r.BatteryDate));
    }
    const bool values = row.state != DeviceState::NoData && row.state != DeviceState::LinkLost;
    for (const unsigned v :
         {unsigned{r.InputVoltage}, unsigned{r.OutputVoltage}, unsigned{r.OutputLoad},
          unsigned{r.BatteryCapacity}, unsigned{r.RuntimeRemaining}, unsigned{r.BatteryTemperature},
          unsigned{r.InputFrequency}}) {
      row.values.push_back(values ? QString::number(v) : QString());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace korval::display
