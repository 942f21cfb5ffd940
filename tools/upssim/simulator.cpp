/*
 * Holds the device states and turns time, datagrams and control lines into state changes, answers
 * and log lines. AdvanceTo runs one-second ticks and queued changes in order of time; requests act
 * on the same devices between those calls. Timed changes and "set" requests both go through Apply,
 * which works on a copy so that a refused change leaves no trace. Traps come from comparing a
 * device before and after a tick or an Apply. There is no locking and no clock here: the caller
 * passes the time in and must make its calls from one thread.
 */
#include "tools/upssim/simulator.h"

#include <algorithm>
#include <cstdio>

#include "tools/upssim/mib.h"
#include "tools/upssim/snmp_dump.h"

namespace korval::upssim {

namespace {

constexpr std::uint8_t kPoll[] = {'Q', 'V', 'T', 'G', 0x01, 'E', 'N', 'D'};

// Cuts `count` blank-separated fields off the front of `line`; the rest stays raw.
std::vector<std::string> Fields(std::string_view& line, std::size_t count) {
  // With count 2, "set lab a=1 b=2" gives {"set", "lab"} and leaves "a=1 b=2". One blank after a
  // field is removed and further ones stay in the rest. A short line gives fewer fields, so
  // callers check the size.
  std::vector<std::string> fields;
  while (fields.size() < count) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      line = {};
      break;
    }
    line.remove_prefix(start);
    const auto end = line.find(' ');
    fields.emplace_back(line.substr(0, end));
    line = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
  }
  return fields;
}

std::vector<std::string> Error(const std::string& message) {
  return {"error: " + message};
}

}  // namespace

std::string HexText(std::span<const std::uint8_t> bytes) {
  std::string text;
  char buffer[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02x", b);
    text += buffer;
  }
  return text;
}

Simulator::Simulator(Scenario scenario) : devices_(std::move(scenario.devices)) {
  for (auto& change : scenario.timeline) {
    Schedule(change.at_ms, {change.device, std::move(change.changes), change.for_ms});
  }
}

// The running number makes keys unique and keeps changes due at the same moment in the order they
// were queued.
void Simulator::Schedule(std::int64_t at_ms, Pending change) {
  timeline_.emplace(std::make_pair(at_ms, sequence_++), std::move(change));
}

// Catches up with everything due until now_ms, one step per round. With a tick due at 3000,
// changes at 2500 and 3000 and now_ms 3100, the order is change 2500, tick 3000, change 3000.
void Simulator::AdvanceTo(std::int64_t now_ms) {
  while (true) {
    const bool has_change = !timeline_.empty() && timeline_.begin()->first.first <= now_ms;
    const bool has_tick = next_tick_ms_ <= now_ms;
    if (!has_change && !has_tick) {
      return;
    }
    // A second of physics comes before the changes due at its end.
    if (has_tick && (!has_change || next_tick_ms_ <= timeline_.begin()->first.first)) {
      for (auto& device : devices_) {
        const TrapView before = ViewOf(device);
        device.Tick();
        TellChange(device, before);
      }
      next_tick_ms_ += 1000;
      continue;
    }
    auto first = timeline_.begin();
    const std::int64_t at_ms = first->first.first;
    Pending change = std::move(first->second);
    // Taken out before it runs, because RunChange may queue an undo; an undo that is already due
    // is then picked up by this same loop.
    timeline_.erase(first);
    RunChange(at_ms, change);
  }
}

// A next tick is always set, so there is a due time even with an empty timeline.
std::int64_t Simulator::NextDueMs() const {
  if (!timeline_.empty()) {
    return std::min(next_tick_ms_, timeline_.begin()->first.first);
  }
  return next_tick_ms_;
}

void Simulator::RunChange(std::int64_t at_ms, const Pending& change) {
  DeviceState* device = FindMutable(change.device);
  if (device == nullptr) {
    return;
  }
  // The old values are read before Apply overwrites them. The undo has no duration, so it is not
  // undone in turn.
  Pending undo{change.device, {}, std::nullopt};
  if (change.for_ms) {
    for (const auto& [key, value] : change.changes) {
      undo.changes.emplace_back(key, GetKey(*device, key).value_or(""));
    }
  }
  // The scenario's values were checked when it was read; a change that the
  // state refuses now (an undo of a derived value) is dropped whole.
  if (Apply(*device, change.changes)) {
    return;
  }
  if (change.for_ms) {
    // Counted from the due time and not from when the change ran: a change due at 5000 for 2000 ms
    // is undone at 7000 even if it was handled late.
    Schedule(at_ms + *change.for_ms, std::move(undo));
  }
}

// Sets the keys one after another on a copy and returns the message of the first error. The device
// is replaced only when all keys were accepted.
std::optional<std::string> Simulator::Apply(DeviceState& device, const KeyValues& changes) {
  DeviceState changed = device;
  for (const auto& [key, value] : changes) {
    if (auto error = SetKey(changed, key, value, false)) {
      return error->message;
    }
  }
  const bool silent_changed = changed.silent != device.silent;
  const TrapView before = ViewOf(device);
  device = std::move(changed);
  // Called after the new state is stored, because the callback reads device.silent and recognises
  // the device by its address. Agent devices need no call: HandleAgentDatagram looks at the flag
  // itself.
  if (silent_changed && device.IsSnmp() && silent_) {
    silent_(device);
  }
  TellChange(device, before);
  return std::nullopt;
}

// The flag is the one after the change, so a change that silences a device sends no trap for its
// other effects.
void Simulator::TellChange(const DeviceState& device, const TrapView& before) const {
  if (!trap_ || device.silent)
    return;
  if (const std::optional<UpsTrap> trap = TrapFor(before, ViewOf(device)))
    trap_(device, *trap);
}

const DeviceState* Simulator::Find(std::string_view name) const {
  for (const auto& device : devices_) {
    if (device.name == name) {
      return &device;
    }
  }
  return nullptr;
}

// The cast is allowed because this method runs on a non-const Simulator, whose devices_ are
// therefore not const either.
DeviceState* Simulator::FindMutable(std::string_view name) {
  return const_cast<DeviceState*>(Find(name));
}

void Simulator::Log(const std::string& line) const {
  if (log_) {
    log_(line);
  }
}

// Logs the datagram before looking at the silent flag, so requests to a silent device show up in
// the log too. Polls are the only kind that get a reply.
std::optional<std::vector<std::uint8_t>> Simulator::HandleAgentDatagram(
    std::size_t index, std::span<const std::uint8_t> bytes, std::string_view sender) {
  if (index >= devices_.size()) {
    return std::nullopt;
  }
  DeviceState& device = devices_[index];
  const std::string prefix = device.name + " agent " + std::string(sender) + " ";
  const std::string hex = HexText(bytes);
  // With both ends given, std::equal compares the lengths too, so a poll with extra bytes is not a
  // poll.
  const bool is_poll = std::equal(bytes.begin(), bytes.end(), std::begin(kPoll), std::end(kPoll));
  const bool is_command =
      bytes.size() >= 8 &&
      std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) == "QVTS" &&
      std::string_view(reinterpret_cast<const char*>(bytes.data() + bytes.size() - 3), 3) == "END";
  if (is_poll) {
    Log(prefix + "poll " + hex);
  } else if (is_command) {
    const auto payload = bytes.subspan(4, bytes.size() - 7);
    Log(prefix + "command QVTS " + HexText(payload) + " " + hex);
    if (!device.silent) {
      ActOnAgentCommand(device, payload);
    }
    return std::nullopt;
  } else {
    Log(prefix + "other " + hex);
    return std::nullopt;
  }
  if (device.silent) {
    return std::nullopt;
  }
  const auto reply = AgentReply(device);
  return std::vector<std::uint8_t>(reply.begin(), reply.end());
}

// The length selects the group: one byte starts or aborts a test, two bytes switch the output by
// the first byte alone. Unknown codes and other lengths change nothing but last_command.
void Simulator::ActOnAgentCommand(DeviceState& device, std::span<const std::uint8_t> payload) {
  device.last_command = "QVTS " + HexText(payload);
  if (payload.size() == 1) {
    switch (payload[0]) {
      case 0x01:
        device.StartTest(kTestGeneralSystems);
        break;
      case 0x07:
        device.StartTest(kTestDeepCalibration);
        break;
      case 0x0A:
        device.StartTest(kTestAbort);
        break;
      default:
        break;
    }
  } else if (payload.size() == 2) {
    switch (payload[0]) {
      case 0x0D:
        device.SwitchOutput(true);
        break;
      case 0x0C:
      case 0x02:
        device.SwitchOutput(false);
        break;
      default:
        break;
    }
  }
}

void Simulator::LogSnmpRequest(std::size_t index, std::span<const std::uint8_t> bytes,
                               std::string_view sender) {
  if (index >= devices_.size()) {
    return;
  }
  const auto summary = SummarizeSnmpRequest(bytes);
  // The runner's own readiness probes pass through snmpd's dump as well and are kept out of the
  // request log.
  if (summary && summary->request_id == kReadinessRequestId) {
    return;
  }
  Log(devices_[index].name + " snmp " + std::string(sender) + " " +
      (summary ? summary->text : std::string("other")));
}

// The last line of an answer is "ok", or the answer is a single "error: " line, so a client knows
// where it ends.
std::vector<std::string> Simulator::HandleControlLine(std::string_view line) {
  std::string_view rest = line;
  const auto head = Fields(rest, 2);
  if (head.size() < 2) {
    return Error("expected: set DEVICE key=value ..., show DEVICE or pass DEVICE ...");
  }
  DeviceState* device = FindMutable(head[1]);
  if (device == nullptr) {
    return Error("unknown device \"" + head[1] + "\"");
  }
  if (head[0] == "show") {
    std::vector<std::string> answer;
    for (const auto& [key, value] : ShowState(*device)) {
      answer.push_back(key + "=" + value);
    }
    answer.push_back("ok");
    return answer;
  }
  if (head[0] == "set") {
    const auto words = SplitWords(rest);
    if (!words || words->empty()) {
      return Error("expected key=value pairs");
    }
    KeyValues changes;
    for (const auto& word : *words) {
      // Splits at the first "=", so a value may contain more of them; "=x" is refused, while "x="
      // passes on an empty value.
      const auto eq = word.find('=');
      if (eq == std::string::npos || eq == 0) {
        return Error("expected key=value, found \"" + word + "\"");
      }
      changes.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    }
    if (auto error = Apply(*device, changes)) {
      return Error(*error);
    }
    return {"ok"};
  }
  if (head[0] == "pass") {
    // What remains in `rest` is the value to set, with inner blanks and quotes untouched, which
    // SplitWords would have changed.
    const auto words = Fields(rest, 3);
    return HandlePass(*device, words, rest);
  }
  return Error("unknown request \"" + head[0] + "\"");
}

// The lines before "ok" are what pass_persist expects. "NONE" is followed by "ok" as well, since
// the request was handled even though there is no object to return.
std::vector<std::string> Simulator::HandlePass(DeviceState& device,
                                               const std::vector<std::string>& words,
                                               std::string_view value) {
  if (!device.IsSnmp() || words.size() < 2) {
    return {"NONE", "ok"};
  }
  const std::string& command = words[0];
  const std::string& oid = words[1];
  if (command == "get" || command == "getnext") {
    const auto binding = command == "get" ? MibGet(device, oid) : MibGetNext(device, oid);
    if (!binding) {
      return {"NONE", "ok"};
    }
    return {binding->oid, binding->type, binding->value, "ok"};
  }
  if (command == "set" && words.size() == 3) {
    return {MibSet(device, oid, words[2], value), "ok"};
  }
  return {"NONE", "ok"};
}

}  // namespace korval::upssim
