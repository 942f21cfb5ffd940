// The simulator's logic without any I/O: the devices, the scenario timeline,
// the per-second physics, the agent datagrams and the control lines. Time is
// scenario time in milliseconds, given by the caller (0 is "ready"), so tests
// drive it directly; the request log goes to a sink that the caller stamps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/upssim/device.h"
#include "tools/upssim/scenario.h"
#include "tools/upssim/trap_sender.h"

namespace korval::upssim {

class Simulator {
 public:
  // A request-log line without its time stamp.
  using LogSink = std::function<void(std::string_view)>;
  // Called when an SNMP device's `silent` changes, so its snmpd can be held.
  using SilentSink = std::function<void(const DeviceState&)>;

  explicit Simulator(Scenario scenario);

  void SetLogSink(LogSink sink) { log_ = std::move(sink); }
  void SetSilentSink(SilentSink sink) { silent_ = std::move(sink); }
  // Called when what a monitor watches changes on a device (a change of the
  // scenario or the control socket, or a second of physics), as a card
  // would send a trap.
  using TrapSink = std::function<void(const DeviceState&, UpsTrap)>;
  void SetTrapSink(TrapSink sink) { trap_ = std::move(sink); }

  // Runs every physics second and timed change up to `now_ms`.
  void AdvanceTo(std::int64_t now_ms);
  // When AdvanceTo next has something to do.
  std::int64_t NextDueMs() const;

  // An agent datagram that reached `device`'s port 2601; returns the reply to
  // send back, if any.
  std::optional<std::vector<std::uint8_t>> HandleAgentDatagram(std::size_t device,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::string_view sender);
  // An SNMP request that `device`'s snmpd received.
  void LogSnmpRequest(std::size_t device, std::span<const std::uint8_t> bytes,
                      std::string_view sender);

  // One line of the control protocol; returns the answer lines, the last one
  // "ok" or "error: ...".
  std::vector<std::string> HandleControlLine(std::string_view line);

  const std::vector<DeviceState>& Devices() const { return devices_; }
  const DeviceState* Find(std::string_view name) const;

 private:
  struct Pending {
    std::string device;
    KeyValues changes;
    std::optional<std::int64_t> for_ms;
  };

  DeviceState* FindMutable(std::string_view name);
  // All or nothing; returns the error text.
  std::optional<std::string> Apply(DeviceState& device, const KeyValues& changes);
  void RunChange(std::int64_t at_ms, const Pending& change);
  void Schedule(std::int64_t at_ms, Pending change);
  void Log(const std::string& line) const;
  void ActOnAgentCommand(DeviceState& device, std::span<const std::uint8_t> payload);
  std::vector<std::string> HandlePass(DeviceState& device, const std::vector<std::string>& words,
                                      std::string_view line);

  std::vector<DeviceState> devices_;
  std::multimap<std::pair<std::int64_t, std::uint64_t>, Pending> timeline_;
  std::uint64_t sequence_ = 0;
  std::int64_t next_tick_ms_ = 1000;
  LogSink log_;
  SilentSink silent_;
  TrapSink trap_;
  void TellChange(const DeviceState& device, const TrapView& before) const;
};

std::string HexText(std::span<const std::uint8_t> bytes);

}  // namespace korval::upssim
