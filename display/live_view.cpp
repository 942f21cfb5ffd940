#include "display/live_view.h"

#include <cmath>

#include "common/model/operator_text.h"

namespace korval::display {
namespace {

constexpr double kSecondsPerDay = 86400.0;

QString ReplyAge(DateTime lastReply, DateTime now, const DisplayTexts& texts) {
  if (lastReply <= 0.0 || !std::isfinite(lastReply))
    return texts.Get("Dsp45");
  const double seconds = std::max(0.0, std::round((now - lastReply) * kSecondsPerDay));
  return texts.Get("Dsp46").arg(static_cast<qint64>(std::min(seconds, 1e12)));
}

}  // namespace

QString StateText(DeviceState state, const DisplayTexts& texts) {
  return texts.Get(korval::LookOf(state).textKey);
}

QColor StateColour(DeviceState state) {
  return QColor(static_cast<QRgb>(korval::LookOf(state).colour));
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
                                 const GroupWatch& watch, SteadyTime steadyNow,
                                 std::chrono::seconds maxAge, DateTime now,
                                 const DisplayTexts& texts) {
  std::vector<DeviceRow> rows;
  const size_t count = std::min(addresses.size(), kMaxDevices);
  for (size_t i = 0; i < count; ++i) {
    // While a restarted kernel has not heard the device: its last known values.
    const DeviceRecord* served = watch.Record(i);
    const DeviceRecord& r = served != nullptr ? *served : file.records[i];
    DeviceRow row;
    row.address = QString::fromStdString(Printable(addresses[i]));
    row.name = QString::fromStdString(Printable(i < names.size() ? names[i] : addresses[i]));
    row.state = korval::WatchedStateOf(watch, i, steadyNow, maxAge);
    row.stateText = StateText(row.state, texts);
    if (file.HasData()) {
      row.kind = KindText(r.DeviceKind, texts);
      row.replyAge = ReplyAge(r.LastReply, now, texts);
      if (r.BatteryDate != 0)
        row.batteryDate = QString::fromStdString(IsoDate(r.BatteryDate));
    }
    const bool values = row.state != DeviceState::NoData && row.state != DeviceState::LinkLost;
    // A reading outside its physical range is left empty like one never received.
    const PlausibleReadings readings = ReadingsOf(r);
    for (const std::optional<unsigned>& v :
         {readings.inputVoltage, readings.outputVoltage, readings.load, readings.charge,
          std::optional<unsigned>(r.RuntimeRemaining), readings.temperature,
          std::optional<unsigned>(r.InputFrequency)}) {
      row.values.push_back(values && v ? QString::number(*v) : QString());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace korval::display
