#include "display/live_view.h"

#include <cmath>

#include "common/model/operator_text.h"
#include "common/model/vocabulary.h"

namespace korval::display {
namespace {

constexpr double kSecondsPerDay = 86400.0;

// Date-times count days, so a difference of 0.0005 is 43.2 seconds and shows as 43. Zero, negative
// and non-finite reply times get the text for no reply.
QString ReplyAge(DateTime lastReply, DateTime now, const DisplayTexts& texts) {
  if (lastReply <= 0.0 || !std::isfinite(lastReply))
    return texts.Get("Dsp45");
  // A reply time ahead of now counts as 0 seconds. The upper limit of 1e12 keeps the cast to an
  // integer within range.
  const double seconds = std::max(0.0, std::round((now - lastReply) * kSecondsPerDay));
  return texts.Get("Dsp46").arg(static_cast<qint64>(std::min(seconds, 1e12)));
}

}  // namespace

korval::WordSource Words(const DisplayTexts& texts) {
  return [&texts](const char* key) { return texts.file().Get(key); };
}

QString StateText(DeviceState state, bool neverAnswered, const DisplayTexts& texts) {
  return QString::fromStdString(korval::StateWord(state, neverAnswered, Words(texts)));
}

// QColor ignores the alpha part of a QRgb, so the colour is opaque.
QColor StateColour(DeviceState state) {
  return QColor(static_cast<QRgb>(korval::LookOf(state).colour));
}

QString KindText(uint8_t kind, const DisplayTexts& texts) {
  return QString::fromStdString(korval::KindWord(kind, Words(texts)));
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
    row.stateText = StateText(row.state, file.HasData() && file.records[i].LastReply == 0.0, texts);
    if (file.HasData()) {
      row.kind = KindText(r.DeviceKind, texts);
      row.replyAge = ReplyAge(r.LastReply, now, texts);
      if (r.BatteryDate != 0)
        row.batteryDate = QString::fromStdString(IsoDate(r.BatteryDate));
    }
    const bool values = row.state != DeviceState::NoData && row.state != DeviceState::LinkLost;
    // A reading outside its physical range is left empty like one never received.
    const PlausibleReadings readings = ReadingsOf(r);
    const auto number = [values](const std::optional<unsigned>& v) {
      return values && v ? QString::number(*v) : QString();
    };
    row.values = {number(readings.inputVoltage), number(readings.outputVoltage),
                  number(readings.load), number(readings.charge),
                  // Run time in the suite's one form, h:mm (common/model/vocabulary.h).
                  values ? QString::fromStdString(
                               korval::RuntimeText(r.RuntimeRemaining, Words(texts)))
                         : QString(),
                  number(readings.temperature), number(r.InputFrequency)};
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace korval::display
