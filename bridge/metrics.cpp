/*
 * Builds one Prometheus text from a device view and the bridge's counters. MetricsText drives
 * everything: for each metric family it calls Head once and then Sample for each series, both of
 * which append to the same growing string. Families taken from the device record come from the
 * table kDeviceFamilies, whose functions return nullopt for a reading that is to be left out.
 * Label text is put together by SiteLabel, DeviceLabels and Join, with free text passed through
 * LabelValue first, since Sample writes labels as they come. Nothing is kept between calls.
 */
#include "bridge/metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "bridge/variables.h"
#include "common/base/utf8.h"
#include "common/model/device_freshness.h"
#include "common/model/device_state.h"

namespace korval::bridge {
namespace {

// Day 25569 is 1970-01-01.
constexpr int32_t kUnixEpochDay = 25569;

using Value = std::function<std::optional<double>(const DeviceRecord&)>;

// A row of kDeviceFamilies. The two pointers are not owned and must outlive the table, as string
// literals do. A value function that returns nullopt leaves out the series of that device, not the
// family's heading.
struct Family {
  const char* name;
  const char* help;
  Value value;
};

// Gives the table's functions the optional return type they need. A bool argument turns into 0 or
// 1 on its way to double, which is how the flag families get their values.
std::optional<double> Always(double v) {
  return v;
}

// A reading outside its physical range is left out like one the device lacks.
std::optional<double> Plausible(std::optional<unsigned> v) {
  // The range is not tested here: a reading that is to be left out must already arrive as nullopt.
  // What does arrive is only widened to double.
  if (!v)
    return std::nullopt;
  return *v;
}

// A percentage as the ratio that the convention wants (1 is 100 %).
std::optional<double> Ratio(std::optional<unsigned> percent) {
  // Without this test a missing percentage would have to be shown as 0, which reads as an empty
  // battery or an idle output.
  if (!percent)
    return std::nullopt;
  // The divisor is a double, so the fraction survives: 87 gives 0.87, where whole-number division
  // would give 0.
  return *percent / 100.0;
}

// Local date-time of the suite as seconds since 1970 (UTC).
std::optional<double> UnixSeconds(DateTime value) {
  // Zero or less stands for no time, so a device without a reply gets no series instead of a date
  // in the distant past.
  if (value <= 0.0)
    return std::nullopt;
  // The value is local time, so it has to go through the time zone conversion; subtracting
  // kUnixEpochDay, as the battery date does, would be off by the zone's offset. A result of -1 is
  // treated as a failed conversion, as with mktime.
  const auto seconds = LocalToEpoch(ToLocalTime(value));
  if (!seconds || *seconds == -1)
    return std::nullopt;
  return static_cast<double>(*seconds);
}

// One gauge per field of the display record; each family is left out for a
// device without data.
const Family kDeviceFamilies[] = {
    {"korval_ups_on_battery", "1 while the output is supplied from the battery.",
     [](const DeviceRecord& r) { return Always(r.OnBattery != 0); }},
    {"korval_ups_battery_low", "1 while the battery is low.",
     [](const DeviceRecord& r) { return Always(r.BatteryLow != 0); }},
    {"korval_ups_battery_depleted", "1 while the battery is depleted.",
     [](const DeviceRecord& r) { return Always(r.BatteryDepleted != 0); }},
    {"korval_ups_bypass", "1 while the output is on bypass.",
     [](const DeviceRecord& r) { return Always(OnBypass(r)); }},
    {"korval_ups_fault", "1 while the device reports a fault.",
     [](const DeviceRecord& r) { return Always(r.UpsFault != 0); }},
    {"korval_ups_alarm", "1 while any alarm of the device stands (NUT ups.alarm).",
     [](const DeviceRecord& r) { return Always(!UpsAlarm(r).empty()); }},
    {"korval_ups_output_off", "1 while the link is up and the output voltage is 0.",
     [](const DeviceRecord& r) { return Always(r.OutputOff != 0); }},
    {"korval_ups_voltage_regulation", "1 while the output is boosted or reduced.",
     [](const DeviceRecord& r) { return Always(r.BoostBuck != 0); }},
    {"korval_ups_input_voltage_volts", "Input voltage of line 1.",
     [](const DeviceRecord& r) { return Plausible(ReadingsOf(r).inputVoltage); }},
    {"korval_ups_input_frequency_hertz", "Input frequency of line 1.",
     [](const DeviceRecord& r) { return Always(r.InputFrequency); }},
    {"korval_ups_output_voltage_volts", "Output voltage of line 1.",
     [](const DeviceRecord& r) { return Plausible(ReadingsOf(r).outputVoltage); }},
    {"korval_ups_output_frequency_hertz", "Output frequency.",
     [](const DeviceRecord& r) { return Always(r.OutputFrequency); }},
    {"korval_ups_load_ratio", "Output load of line 1 as a ratio of the rated load (1 is full).",
     [](const DeviceRecord& r) { return Ratio(ReadingsOf(r).load); }},
    {"korval_ups_battery_charge_ratio", "Battery charge remaining as a ratio (1 is full).",
     [](const DeviceRecord& r) { return Ratio(ReadingsOf(r).charge); }},
    {"korval_ups_battery_runtime_seconds", "Estimated battery run time left.",
     [](const DeviceRecord& r) { return Always(r.RuntimeRemaining); }},
    {"korval_ups_battery_temperature_celsius",
     "Battery temperature; left out when the device reports none (or more than 80).",
     [](const DeviceRecord& r) -> std::optional<double> {
       // This looks at the raw record field, before ReadingsOf: 0 means that the device reports no
       // temperature, so a true 0 degrees is left out as well.
       if (r.BatteryTemperature == 0)
         return std::nullopt;
       return Plausible(ReadingsOf(r).temperature);
     }},
    {"korval_ups_battery_replacement_timestamp_seconds",
     "Battery replacement date (midnight UTC of that day) as seconds since 1970.",
     [](const DeviceRecord& r) -> std::optional<double> {
       // Day 0 stands for no date. Converted, it would come out as a negative time long before
       // 1970.
       if (r.BatteryDate == 0)
         return std::nullopt;
       // A whole day number times 86400 gives midnight UTC with no time zone involved. Day 45658
       // gives 20089 days after the epoch, thus 1735689600, which is 2025-01-01. The cast comes
       // first so that the product is worked out in double and cannot overflow a 32-bit integer.
       return (static_cast<double>(r.BatteryDate) - kUnixEpochDay) * 86400.0;
     }},
    {"korval_ups_last_reply_timestamp_seconds", "Time of the last reply as seconds since 1970.",
     [](const DeviceRecord& r) { return UnixSeconds(r.LastReply); }},
};

// Writes a sample value as text. Whole numbers come out in plain digits, so that a time stamp
// reads 1735689600 and not in exponent form; other values get as few digits as still read back
// exactly.
std::string Number(double value) {
  // Below 1e15 a double holds whole numbers exactly and the cast to long long cannot overflow.
  // Infinity fails the second test and NaN the first, so neither reaches the cast.
  if (std::floor(value) == value && std::fabs(value) < 1e15)
    return std::to_string(static_cast<long long>(value));
  // The shortest text that reads back as the same number: 0.3, not 0.29999999999999999.
  char text[32];
  // Tries one more significant digit each time. A load of 7 % is 0.07 and stops at the first try;
  // 49.95 needs four. Seventeen digits are enough for every finite double, so the loop needs no
  // fallback.
  for (int digits = 1; digits <= 17; ++digits) {
    // The longest result, with sign, point, 17 digits and a three-digit exponent, takes 24
    // characters and fits the buffer with its terminator.
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value)
      break;
  }
  return text;
}

// Starts a family. The format wants HELP and TYPE once per name and before its samples, so call
// this once and then add all samples of that name before the next heading. The help text is
// written unescaped and must hold no line break or backslash.
void Head(std::string& out, const char* name, const char* help, const char* type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// The comma between the site label and a further label that is always there. Without a site it is
// empty, so the label set does not begin with a comma.
std::string Sep(const std::string& labels) {
  return labels.empty() ? "" : ",";
}

// The labels of the site; empty when no site is set.
std::string SiteLabel(const std::string& site) {
  // The site is free text from the settings, hence LabelValue: a quote in it would otherwise end
  // the label early and spoil every line that carries it.
  return site.empty() ? std::string() : "site=\"" + LabelValue(site) + "\"";
}

// Joins two label lists and puts a comma only between two that are not empty, so either side may
// be missing.
std::string Join(const std::string& a, const std::string& b) {
  return a.empty() ? b : b.empty() ? a : a + "," + b;
}

// A device by what does not change when it is renamed: its group and address.
std::string DeviceLabels(const std::string& site, const UpsDevice& d) {
  // These labels are the identity of a series, so the display name stays out: a rename would
  // otherwise end every series of the device and begin new ones. The names are found in
  // korval_ups_info, which carries the same labels.
  return Join(SiteLabel(site), "group=\"" + std::to_string(d.group) + "\",address=\"" +
                                   LabelValue(d.address) + "\"");
}

// The output modes of the record, as a state set.
constexpr std::pair<uint8_t, const char*> kOutputModes[] = {
    {0, "other"}, {1, "bypass"}, {2, "booster"}, {3, "reducer"}};

// Writes one line, such as korval_bridge_groups 3 when there are no labels, the braces then being
// left out. Labels must be complete and escaped already. No time stamp is written, so the scraper
// uses its own time.
void Sample(std::string& out, const char* name, const std::string& labels, double value) {
  out += name;
  if (!labels.empty())
    out += "{" + labels + "}";
  out += ' ';
  out += Number(value);
  out += '\n';
}

}  // namespace

// Walks the text one UTF-8 sequence at a time and copies, escapes or replaces each one. A line
// break counts as a control character and is replaced, so a label value can never split a sample
// line in two.
std::string LabelValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8Sequence(text, i);
    // A length of 0 marks a byte that begins no valid sequence. Only that one byte is skipped, so
    // valid text right after it is kept, and three bad bytes in a row give three replacement
    // characters.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const char c = text[i];
    // Where char is signed, a lead byte such as 0xC3 is negative and would pass as less than 0x20,
    // so that accented letters would be taken for control characters.
    const auto byte = static_cast<unsigned char>(c);
    // No control character reaches a label: C0, DEL and C1 (U+0080-U+009F).
    const bool control =
        byte < 0x20 || byte == 0x7F ||
        (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
    if (control)
      out += "\xEF\xBF\xBD";
    else if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out.append(text.substr(i, length));
    // Moves on by the whole sequence, also after a replacement: the two bytes of U+0085 give one
    // replacement character, not two.
    i += length;
  }
  return out;
}

// Writes the families one after another, each with all its samples together, as the format asks.
// That is why the devices and groups are walked again for each family instead of once with all
// their values.
std::string MetricsText(const DeviceView& view, const BridgeCounters& counters,
                        const std::string& site) {
  std::string out;
  const std::string siteLabel = SiteLabel(site);
  Head(out, "korval_bridge_info", "The bridge and its site; always 1.", "gauge");
  Sample(out, "korval_bridge_info",
         Join(siteLabel, std::string("version=\"") + kBridgeVersion + "\""), 1);
  Head(out, "korval_ups_info",
       "One series per device with its display name, NUT name and kind; always 1. Join on "
       "group and address.",
       "gauge");
  for (const UpsDevice& d : view.devices) {
    // The value is a constant 1; the information is in the labels. Maker and model are left out
    // when empty, while name, ups and kind are always written. Only this series changes when a
    // device is renamed.
    Sample(out, "korval_ups_info",
           DeviceLabels(site, d) + ",name=\"" + LabelValue(d.displayName) + "\",ups=\"" +
               LabelValue(d.upsName) + "\",kind=\"" + KindName(d.record.DeviceKind) + "\"" +
               (d.maker.empty() ? "" : ",maker=\"" + LabelValue(d.maker) + "\"") +
               (d.model.empty() ? "" : ",model=\"" + LabelValue(d.model) + "\""),
           1);
  }
  Head(out, "korval_group_devices", "Devices that the group lists.", "gauge");
  for (const GroupInfo& g : view.groupInfo) {
    Sample(out, "korval_group_devices", Join(siteLabel, "group=\"" + std::to_string(g.port) + "\""),
           static_cast<double>(g.devices));
  }
  Head(out, "korval_group_max_age_seconds",
       "How long a device's data may stay unchanged before they are stale (the group's cycle and "
       "10 s, at least 15 s, unless set).",
       "gauge");
  for (const GroupInfo& g : view.groupInfo) {
    Sample(out, "korval_group_max_age_seconds",
           Join(siteLabel, "group=\"" + std::to_string(g.port) + "\""),
           static_cast<double>(g.maxAge.count()));
  }
  Head(out, "korval_group_kernel_start_timestamp_seconds",
       "When the bridge saw the group's kernel begin anew, as seconds since 1970.", "gauge");
  for (const GroupInfo& g : view.groupInfo) {
    // Without a start seen there is no sample, since a 0 would read as a start in 1970.
    if (g.kernelStart) {
      Sample(out, "korval_group_kernel_start_timestamp_seconds",
             Join(siteLabel, "group=\"" + std::to_string(g.port) + "\""),
             static_cast<double>(
                 std::chrono::duration_cast<std::chrono::seconds>(g.kernelStart->time_since_epoch())
                     .count()));
    }
  }
  Head(out, "korval_ups_link_up",
       "1 while the kernel hears the device; 0 when its link is lost, it never answered or its "
       "kernel stopped.",
       "gauge");
  // A device that a restarted kernel has not heard again yet has no link
  // state: a restart is not an outage.
  for (const UpsDevice& d : view.devices) {
    // Devices without data are not skipped here, unlike below: they get 0, so an alert on a lost
    // link still has a series to look at. Every state other than Fresh and Restarting counts as
    // down.
    if (d.freshness != Freshness::Restarting)
      Sample(out, "korval_ups_link_up", DeviceLabels(site, d),
             d.freshness == Freshness::Fresh ? 1 : 0);
  }
  // The family is the outer loop so that its samples stay together. They are gathered in a string
  // of their own and added after the heading, which is written even when no device has a value.
  for (const Family& family : kDeviceFamilies) {
    std::string samples;
    for (const UpsDevice& d : view.devices) {
      if (!d.hasData)
        continue;
      if (const auto value = family.value(d.record))
        Sample(samples, family.name, DeviceLabels(site, d), *value);
    }
    Head(out, family.name, family.help, "gauge");
    out += samples;
  }
  Head(out, "korval_ups_output_mode", "1 for the output mode that stands, 0 for the others.",
       "gauge");
  for (const UpsDevice& d : view.devices) {
    if (!d.hasData)
      continue;
    for (const auto& [mode, name] : kOutputModes) {
      // Each device with data gets four samples, of which exactly one is 1. Mode 2 sets booster; a
      // mode beyond the table, such as 7, sets other, so that an unknown mode never leaves all
      // four at 0.
      Sample(out, "korval_ups_output_mode", DeviceLabels(site, d) + ",mode=\"" + name + "\"",
             d.record.OutputMode == mode || (mode == 0 && d.record.OutputMode > 3) ? 1 : 0);
    }
  }

  // The trap receiver's counts per group; datagrams from senders of no
  // group are dropped with group="unlisted".
  if (view.traps) {
    // Takes text and not a number because the datagrams of no group need the label "unlisted"
    // where the others have their group number.
    const auto groupLabel = [&](const std::string& group) {
      return Join(siteLabel, "group=\"" + group + "\"");
    };
    Head(out, "korval_traps_received_total", "SNMP traps taken from the group's devices.",
         "counter");
    for (const TrapGroupCounts& t : view.traps->groups)
      Sample(out, "korval_traps_received_total", groupLabel(std::to_string(t.group)),
             static_cast<double>(t.received));
    Head(out, "korval_traps_dropped_total", "Datagrams to the trap receiver that were dropped.",
         "counter");
    for (const TrapGroupCounts& t : view.traps->groups)
      Sample(out, "korval_traps_dropped_total", groupLabel(std::to_string(t.group)),
             static_cast<double>(t.dropped));
    // Belongs to the family begun above and so must come before the next heading. It is written
    // even when no group is listed.
    Sample(out, "korval_traps_dropped_total", groupLabel("unlisted"),
           static_cast<double>(view.traps->unlisted));
    Head(out, "korval_trap_polls_total", "Out-of-turn polls that traps asked of the kernel.",
         "counter");
    for (const TrapGroupCounts& t : view.traps->groups)
      Sample(out, "korval_trap_polls_total", groupLabel(std::to_string(t.group)),
             static_cast<double>(t.polls));
  }

  Head(out, "korval_bridge_groups", "Groups listed in GroupList.txt.", "gauge");
  Sample(out, "korval_bridge_groups", siteLabel, static_cast<double>(view.groups));
  Head(out, "korval_bridge_unreadable_files", "List and display files that could not be read.",
       "gauge");
  Sample(out, "korval_bridge_unreadable_files", siteLabel,
         static_cast<double>(view.unreadableFiles));
  Head(out, "korval_bridge_connections", "Client connections open now.", "gauge");
  // The listener label is always there, so the site label is set before it with Sep. Both
  // listeners share one family and can be added up in a query.
  Sample(out, "korval_bridge_connections", siteLabel + Sep(siteLabel) + "listener=\"nut\"",
         static_cast<double>(counters.openNut));
  Sample(out, "korval_bridge_connections", siteLabel + Sep(siteLabel) + "listener=\"metrics\"",
         static_cast<double>(counters.openMetrics));
  // The counters from here on are written as doubles, which hold whole numbers exactly up to 2^53.
  Head(out, "korval_bridge_nut_connections_total", "NUT clients accepted.", "counter");
  Sample(out, "korval_bridge_nut_connections_total", siteLabel,
         static_cast<double>(counters.nutConnections));
  Head(out, "korval_bridge_nut_commands_total", "NUT command lines answered.", "counter");
  Sample(out, "korval_bridge_nut_commands_total", siteLabel,
         static_cast<double>(counters.nutCommands));
  Head(out, "korval_bridge_metrics_requests_total", "HTTP requests answered.", "counter");
  Sample(out, "korval_bridge_metrics_requests_total", siteLabel,
         static_cast<double>(counters.metricsRequests));
  Head(out, "korval_bridge_refreshes_total", "Reads of the groups' files.", "counter");
  Sample(out, "korval_bridge_refreshes_total", siteLabel, static_cast<double>(counters.refreshes));
  // Each reason has its own sample, written at 0 too, so the series exists before the first drop
  // and a rate over it sees the first increase. A new reason needs a counter in BridgeCounters and
  // a sample here, before the next heading.
  Head(out, "korval_bridge_clients_dropped_total", "Clients dropped, by reason.", "counter");
  Sample(out, "korval_bridge_clients_dropped_total",
         siteLabel + Sep(siteLabel) + "reason=\"network\"",
         static_cast<double>(counters.droppedNetwork));
  Sample(out, "korval_bridge_clients_dropped_total",
         siteLabel + Sep(siteLabel) + "reason=\"limit\"",
         static_cast<double>(counters.droppedLimit));
  Sample(out, "korval_bridge_clients_dropped_total",
         siteLabel + Sep(siteLabel) + "reason=\"line_length\"",
         static_cast<double>(counters.droppedLine));
  Sample(out, "korval_bridge_clients_dropped_total", siteLabel + Sep(siteLabel) + "reason=\"idle\"",
         static_cast<double>(counters.droppedIdle));
  Sample(out, "korval_bridge_clients_dropped_total",
         siteLabel + Sep(siteLabel) + "reason=\"address_limit\"",
         static_cast<double>(counters.droppedAddressLimit));
  Sample(out, "korval_bridge_clients_dropped_total", siteLabel + Sep(siteLabel) + "reason=\"slow\"",
         static_cast<double>(counters.droppedSlow));
  Head(out, "korval_bridge_logins_held_total",
       "LOGIN answers held back for a second after failures from the same address.", "counter");
  Sample(out, "korval_bridge_logins_held_total", siteLabel,
         static_cast<double>(counters.heldLogins));
  Head(out, "korval_bridge_tls_handshakes_total",
       "TLS handshakes of HTTPS and NUT STARTTLS clients, by result.", "counter");
  Sample(out, "korval_bridge_tls_handshakes_total", siteLabel + Sep(siteLabel) + "result=\"ok\"",
         static_cast<double>(counters.tlsSessions));
  Sample(out, "korval_bridge_tls_handshakes_total",
         siteLabel + Sep(siteLabel) + "result=\"failed\"",
         static_cast<double>(counters.tlsFailures));
  return out;
}

}  // namespace korval::bridge
