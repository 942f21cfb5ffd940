// The event codes, one row each: what every program knows of a code lives
// here and nowhere else. The kernel's evaluation raises them, the event
// recorder takes each text by the row's language key, the journal and
// "LastEvent.Txt" carry them, the service's mail filter ("Events") accepts the
// codes of this table, and the digest ranks them by their seriousness.
//
// To add a code: give it a named constant and a row (in ascending order), and
// its key to every language file. Lists, ranges and filters follow the table;
// none of them counts the codes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korval {

// The design's codes. 0 is no event.
enum EventCode : uint8_t {
  kNoEvent = 0,
  kEventLinkLost = 1,
  kEventLinkRestored = 2,
  kEventOnBattery = 3,
  kEventOnUtility = 4,
  kEventUpsFault = 5,
  kEventBatteryLow = 6,
  kEventBatteryDepleted = 7,
  kEventAgentAlarmA = 8,
  kEventAgentAlarmB = 9,
  kEventOutputOff = 10,
  kEventSelfTestStarted = 11,
  kEventSelfTestFinished = 12,
  kEventShutdownScheduled = 13,
  kEventAgentCondition = 14,
  kEventAgentConditionCleared = 15,
  kEventShutdownCancelled = 16,
  kEventBackToNormal = 17,  // the fault is gone (battery not depleted), or no longer depleted
  kEventWithoutText = 18,
  kEventBatteryDue = 19,    // the battery replacement date is reached
  kEventGeneralAlarm = 20,  // the enterprise status count rises above 5
  kEventEntAlarm4 = 21,     // .. kEventEntAlarm11, one code further per alarm
  kEventEntAlarm5 = 22,
  kEventEntAlarm6 = 23,
  kEventEntAlarm7 = 24,
  kEventEntAlarm8 = 25,
  kEventEntAlarm9 = 26,
  kEventEntAlarm10 = 27,
  kEventEntAlarm11 = 28,
  kEventBypassOn = 29,
  kEventBypassOff = 30,
  kEventOutputOn = 31,
  // The service's events about a group as a whole (device 0, name
  // "Group 7004"), in the range 121 to 130. "%1" in their texts is the group
  // port, "%2" the last status of its kernel.
  kEventMonitoringStopped = 121,  // its kernel ended without being asked to
  kEventMonitoringFailing = 122,  // it keeps ending: at most once an hour
  kEventMonitoringRuns = 123,     // a restarted kernel runs again
  kEventKernelNotTicking = 124,   // its display file was not rewritten for 30 s
  kEventKernelTicking = 125,      // ... and is again
};

struct EventCodeInfo {
  EventCode code;
  // The key of its text in the language files; nullptr: the text is empty.
  const char* languageKey;
  // How much the event matters to someone who must act, as the digest ranks
  // it: 10 the most serious, larger numbers less (the gaps leave room for
  // later codes); 0 unranked, after every ranked code (the recoveries and the
  // events nobody must act on).
  uint16_t seriousnessRank = 0;
  // The words of the digest's subject for the UPS that have it ("on
  // battery"); nullptr: the subject gives the event's own text.
  const char* digestWords = nullptr;
  // A condition that stands once raised (on battery, a fault, an alarm) until
  // an event clears it, as against the event that ends one. (The service's
  // mail counts the same code of the same UPS again as a repeat either way.)
  bool stands = false;
  // The standing conditions that this event ends (kEventOnUtility ends
  // kEventOnBattery); kNoEvent where there are fewer.
  std::array<EventCode, 2> clears{};
};

// In ascending order of code. Codes 11, 12, 13, 16 and 18 are raised by no
// program; nothing but their texts is known of them.
// Columns: code, language key, seriousness rank, digest words, stands, clears.
inline constexpr EventCodeInfo kEventCodes[] = {
    {kEventLinkLost, "Sta20", 70, "link lost", true},
    {kEventLinkRestored, "Sta21", 0, nullptr, false, {kEventLinkLost}},
    {kEventOnBattery, "Sta3", 50, "on battery", true},
    {kEventOnUtility, "Sta4", 0, nullptr, false, {kEventOnBattery}},
    {kEventUpsFault, "Sta15", 30, "with a fault", true},
    {kEventBatteryLow, "Sta16", 20, "battery low", true},
    {kEventBatteryDepleted, "Sta14", 10, "battery depleted", true},
    {kEventAgentAlarmA, "Sta24", 170, nullptr, true},
    {kEventAgentAlarmB, "Sta27", 180, nullptr, true},
    {kEventOutputOff, "Sta9", 40, "output off", true},
    {kEventSelfTestStarted, "Sta10"},
    {kEventSelfTestFinished, "Sta11"},
    {kEventShutdownScheduled, "Sta12"},
    {kEventAgentCondition, "Sta18", 190, nullptr, true},
    {kEventAgentConditionCleared, "Sta19", 0, nullptr, false, {kEventAgentCondition}},
    {kEventShutdownCancelled, "Sta13"},
    {kEventBackToNormal, "Sta25", 0, nullptr, false, {kEventUpsFault, kEventBatteryDepleted}},
    {kEventWithoutText, nullptr},
    {kEventBatteryDue, "Sta26", 200, nullptr, true},
    {kEventGeneralAlarm, "Sta28", 80, nullptr, true},
    {kEventEntAlarm4, "Sta29", 90, nullptr, true},
    {kEventEntAlarm5, "Sta30", 100, nullptr, true},
    {kEventEntAlarm6, "Sta31", 110, nullptr, true},
    {kEventEntAlarm7, "Sta32", 120, nullptr, true},
    {kEventEntAlarm8, "Sta33", 130, nullptr, true},
    {kEventEntAlarm9, "Sta34", 140, nullptr, true},
    {kEventEntAlarm10, "Sta35", 150, nullptr, true},
    {kEventEntAlarm11, "Sta36", 160, nullptr, true},
    {kEventBypassOn, "Sta37", 60, "on bypass", true},
    {kEventBypassOff, "Sta38", 0, nullptr, false, {kEventBypassOn}},
    {kEventOutputOn, "Sta39", 0, nullptr, false, {kEventOutputOff}},
    {kEventMonitoringStopped, "Sta121", 65, nullptr, true},
    {kEventMonitoringFailing, "Sta122", 66, nullptr, true},
    {kEventMonitoringRuns, "Sta123", 0, nullptr, false,
     {kEventMonitoringStopped, kEventMonitoringFailing}},
    {kEventKernelNotTicking, "Sta124", 67, nullptr, true},
    {kEventKernelTicking, "Sta125", 0, nullptr, false, {kEventKernelNotTicking}},
};
// The first and last code of the group events; a row with device 0.
inline constexpr int kFirstGroupEvent = 121;
inline constexpr int kLastGroupEvent = 130;
constexpr bool IsGroupEvent(int code) {
  return code >= kFirstGroupEvent && code <= kLastGroupEvent;
}
inline constexpr size_t kEventCodeCount = std::size(kEventCodes);

constexpr bool EventCodesAscend() {
  for (size_t i = 1; i < kEventCodeCount; ++i)
    if (kEventCodes[i - 1].code >= kEventCodes[i].code)
      return false;
  return kEventCodes[0].code != kNoEvent;
}
static_assert(EventCodesAscend(), "the table is in ascending order of code, without 0");

// Lookups go by the row's position, not by a pointer, so that they stay
// constant expressions under the sanitizers too (a pointer into the table
// compared with nullptr is not one there).

// The position of a code's row in the table, for per-code arrays.
constexpr std::optional<size_t> EventCodeIndex(int code) {
  for (size_t i = 0; i < kEventCodeCount; ++i)
    if (kEventCodes[i].code == code)
      return i;
  return std::nullopt;
}

// The row of a code; nullptr for one that is not in the table (0 included).
constexpr const EventCodeInfo* FindEventCode(int code) {
  const std::optional<size_t> index = EventCodeIndex(code);
  return index ? &kEventCodes[*index] : nullptr;
}

constexpr bool IsEventCode(int code) {
  return EventCodeIndex(code).has_value();
}

// The digest's ranking: the rank of a code, smaller for a more serious event;
// unranked codes and codes outside the table share the last rank.
inline constexpr int kUnranked = 1 << 16;
constexpr int SeriousnessRank(int code) {
  const std::optional<size_t> index = EventCodeIndex(code);
  return !index || kEventCodes[*index].seriousnessRank == 0 ? kUnranked
                                                            : kEventCodes[*index].seriousnessRank;
}

// True when event `clearer` ends the standing condition `condition`.
constexpr bool Clears(int clearer, int condition) {
  const std::optional<size_t> index = EventCodeIndex(clearer);
  if (!index || condition == kNoEvent)
    return false;
  const auto& clears = kEventCodes[*index].clears;
  return std::find(clears.begin(), clears.end(), condition) != clears.end();
}

// The codes of the table for people, as runs of consecutive codes: "1 to 31".
std::string EventCodesText();

}  // namespace korval
