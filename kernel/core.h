// KORVALcore, the monitoring kernel's main object. One tick a second serves
// one device of the group in turn: it takes a command from "Cmdbuffer.Dat",
// sends that device a poll or a remote command, logs its data, evaluates its
// record and rewrites "DisData.Dat". Replies arrive between ticks. The clock,
// the UDP endpoint and the facts of the machine come from outside so that
// tests drive the handlers directly.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/clock.h"
#include "kernel/commands.h"
#include "kernel/device_lists.h"
#include "kernel/device_table.h"
#include "kernel/evaluation.h"
#include "kernel/event_recorder.h"
#include "kernel/sender_gate.h"
#include "kernel/settings.h"
#include "kernel/texts.h"
#include "kernel/trap_polls.h"
#include "kernel/udp_endpoint.h"

namespace korval::kernel {

// Every 25 days of ticks, first on the tenth tick after the start.
inline constexpr uint32_t kMaintenancePeriod = 2160000;
inline constexpr uint32_t kMaintenanceTick = 10;
inline constexpr uint8_t kSettleVisits = 5;
// Per listed device: the link time-out and the age up to which a reply is fresh
// enough for the data log, in days.
inline constexpr double kLinkTimeoutDays = 0.0002;
inline constexpr double kDataLogFreshDays = 0.00011;

class KORVALcore {
 public:
  // arguments: the command line without the program name. report receives
  // each fault once (syslog and stderr in the real program).
  // senderRules: the [Kernel] switches of the machine's settings file.
  KORVALcore(const Clock& clock, UdpEndpoint& endpoint, std::string programFolder,
             std::vector<std::string> arguments, uint16_t systemLanguageId,
             FaultReports::Reporter report, SenderRules senderRules = {});

  void FormCreate();
  void Timer1Timer();
  // Before a tick: the loop missed ticks for this long (the process was
  // stopped, or a tick overran). No device was polled or heard meanwhile, so
  // that time is not the devices' silence: every device's link clock moves on
  // by it, never past now.
  void TicksMissed(std::chrono::steady_clock::duration away);
  // One datagram from sender (dotted IPv4 text) and its source port; ignored
  // before the start-up, and dropped unless the sender gate lets it through.
  void NMUDP1DataReceived(std::span<const uint8_t> datagram, const std::string& sender,
                          uint16_t senderPort);

  bool StartupDone() const { return startupDone_; }
  uint32_t TickCount() const { return tickCount_; }
  uint16_t GroupPort() const { return groupPort_; }
  const std::string& DataRoot() const { return dataRoot_; }
  const std::string& GroupDirectory() const { return groupDirectory_; }
  const std::string& ListSeparator() const { return listSeparator_; }
  const std::string& Community() const { return community_; }
  uint16_t CurrentDevice() const { return currentDevice_; }
  uint8_t SettleCountdown(size_t device) const { return settleCountdown_[device]; }
  uint8_t VisitCount(size_t device) const { return visitCount_[device]; }
  const PendingCommandState& Pending() const { return pending_; }
  const DeviceLists& Lists() const { return lists_; }
  DeviceTable& Table() { return table_; }
  const SenderGate& Gate() const { return gate_; }
  const TrapPolls& Traps() const { return trapPolls_; }

 private:
  void Tick();
  void StartUp();
  void MonthlyMaintenance();
  void CommandIntake();
  void ReloadLists();
  void SendPhase();
  void SendRemoteCommand();
  void SendPoll();
  void SendTo(size_t device, const Datagram& datagram);
  void DataLogStep();
  void EvaluateCurrentDevice();
  // Out of turn, for traps: none of them moves CurrentDevice, VisitCount or
  // SettleCountdown, and none writes a data-log line.
  void TrapIntake();
  void SendTrapPolls();
  void EvaluateTrapPolls();
  bool Evaluate(size_t device);
  void RecordEvent(uint8_t code, size_t device);
  // Age of the device's last reply on the monotonic clock; nullopt when it never replied.
  std::optional<std::chrono::duration<double>> ReplyAge(size_t device) const;

  const Clock& clock_;
  UdpEndpoint& endpoint_;
  const std::string programFolder_;
  const std::vector<std::string> arguments_;
  const uint16_t systemLanguageId_;
  const FaultReports::Reporter report_;
  FaultReports faults_;
  SenderGate gate_;

  uint16_t groupPort_ = 0;
  std::string dataRoot_;
  std::string groupDirectory_;
  std::string listSeparator_;
  std::string community_ = kDefaultCommunity;
  bool startupDone_ = false;
  uint32_t tickCount_ = 0;
  bool dataLogTroubled_ = false;

  DeviceTable table_{};
  DeviceLists lists_;
  uint16_t currentDevice_ = 0;
  std::array<uint8_t, kMaxDevices> settleCountdown_{};
  std::array<uint8_t, kMaxDevices> visitCount_{};
  std::array<StatusSnapshot, kMaxDevices> snapshots_{};
  PendingCommandState pending_;
  TrapPolls trapPolls_;

  KernelTexts texts_;
  std::optional<EventRecorder> recorder_;
};

}  // namespace korval::kernel
