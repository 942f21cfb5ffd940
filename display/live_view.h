// The live view: one row per listed device of a group, from the group's
// "DisData.Dat" and its two list files. A display file that is missing or that
// its kernel stopped rewriting shows every device as "no data", never with the
// values the kernel last wrote; a device whose data have not changed for
// longer than the group's MaxAge shows as "stale", as the bridge and the tray
// manager see it.
#pragma once

#include <QColor>
#include <QString>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/model/device_freshness.h"
#include "common/model/device_state.h"
#include "common/formats/display_file.h"
#include "display/texts.h"

namespace korval::display {

// The state a row shows: the suite's one rule (common/model/device_state.h).
using korval::DeviceState;
using korval::GroupWatch;

// The words of a state and a kind: the suite's vocabulary (common/model/vocabulary.h)
// in the chosen language; neverAnswered: not since its kernel started.
QString StateText(DeviceState state, bool neverAnswered, const DisplayTexts& texts);
// Background colour of the state cell.
QColor StateColour(DeviceState state);
QString KindText(uint8_t kind, const DisplayTexts& texts);

struct DeviceRow {
  QString name;
  QString address;
  QString kind;
  DeviceState state = DeviceState::NoData;
  QString stateText;
  // Input V, output V, load %, charge %, runtime (h:mm), temperature, input Hz;
  // empty where there is no data.
  std::vector<QString> values;
  QString batteryDate;  // YYYY-MM-DD
  QString replyAge;     // "12 s ago", "never", empty without data
};

inline constexpr size_t kValueColumns = 7;

// Rows for the devices of the lists (at most 64) from the group's display
// file, which watch has just observed: each state by the staleness rule at
// monotonic time steadyNow, each age of the last reply at now.
std::vector<DeviceRow> BuildRows(const std::vector<std::string>& addresses,
                                 const std::vector<std::string>& names, const DisplayFile& file,
                                 const GroupWatch& watch, SteadyTime steadyNow,
                                 std::chrono::seconds maxAge, DateTime now,
                                 const DisplayTexts& texts);

}  // namespace korval::display
