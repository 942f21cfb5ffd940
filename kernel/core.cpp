#include "kernel/core.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "common/formats/trap_request.h"
#include "common/model/event_codes.h"
#include "common/platform/files.h"
#include "kernel/data_log.h"
#include "kernel/decoder.h"
#include "kernel/requests.h"

namespace korval::kernel {
namespace {

constexpr double kSecondsPerDay = 86400.0;

// List lines are outside input; keep control characters out of syslog.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(std::min<size_t>(text.size(), 80));
  for (const char c : text.substr(0, 80)) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and turn
    // into question marks.
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
  }
  return out;
}

// Deletes the files directly inside folder + month whose names have at least
// six characters. Neither the device directory nor the month folder may be a
// symbolic link, and nothing below the month folder is entered or deleted as a
// directory.
void EmptyMonthFolder(const std::string& deviceFolder, int month) {
  // The closing slash is cut off because a path ending in a slash names the target of a symbolic
  // link, not the link itself.
  if (files::KindOf(deviceFolder.substr(0, deviceFolder.size() - 1)) != files::Kind::Folder)
    return;
  const std::string folder = files::Resolve(deviceFolder, std::to_string(month));
  if (files::KindOf(folder) != files::Kind::Folder)
    return;
  const auto entries = files::ListFolder(folder);
  if (!entries)
    return;
  for (const files::Entry& entry : *entries) {
    if (entry.name.size() >= 6 && entry.kind != files::Kind::Folder)
      files::Remove(folder + "/" + entry.name);
  }
}

}  // namespace

KORVALcore::KORVALcore(const Clock& clock, UdpEndpoint& endpoint, std::string programFolder,
                       std::vector<std::string> arguments, uint16_t systemLanguageId,
                       FaultReports::Reporter report, SenderRules senderRules)
    : clock_(clock),
      endpoint_(endpoint),
      programFolder_(std::move(programFolder)),
      arguments_(std::move(arguments)),
      systemLanguageId_(systemLanguageId),
      report_(report),
      faults_(report),
      gate_(std::move(senderRules), report),
      lists_(clock, table_, faults_) {}

void KORVALcore::FormCreate() {
  // While a device's countdown is above zero, the evaluation records no event for it and the data
  // log skips it.
  settleCountdown_.fill(kSettleVisits);
}

void KORVALcore::Timer1Timer() {
  // One look at the data root's path for the whole tick, not one per file.
  const files::RootTurn turn;
  // A tick that throws loses its remaining steps, but the next one still runs. The fault is
  // cleared only after a complete tick, so a failure repeated in every tick is reported once.
  try {
    Tick();
    faults_.Clear(Fault::Handler);
  } catch (const std::exception& error) {
    faults_.Report(Fault::Handler, std::string("Timer1Timer: ") + error.what());
  } catch (...) {
    faults_.Report(Fault::Handler, "Timer1Timer: unknown error");
  }
}

void KORVALcore::TicksMissed(std::chrono::steady_clock::duration away) {
  if (away <= std::chrono::steady_clock::duration::zero())
    return;
  const SteadyTime now = clock_.Monotonic();
  // A reply heard after the pause but before this tick is already fresh.
  for (std::optional<SteadyTime>& last : table_.lastReplySteady) {
    if (last && *last < now)
      *last = std::min(*last + away, now);
  }
}

void KORVALcore::NMUDP1DataReceived(std::span<const uint8_t> datagram, const std::string& sender,
                                    uint16_t senderPort) {
  // Before the start-up there is no group directory that a learned device could go to.
  if (!startupDone_)
    return;
  try {
    const int device = lists_.FindDevice(sender);
    const bool listed = device >= 0 && static_cast<size_t>(device) < kMaxDevices;
    const SenderGate::Verdict verdict =
        gate_.Check(datagram, sender, senderPort, listed, clock_.Monotonic());
    if (verdict == SenderGate::Verdict::Drop)
      return;
    // DecodeReply may add the sender to the lists; a grown count is how that is noticed here.
    const size_t before = lists_.DeviceCount();
    DecodeReply(datagram, sender, ReplyTime{clock_.Now(), clock_.Monotonic()}, table_, lists_);
    if (lists_.DeviceCount() > before) {
      report_("learned device " + sender + " (it answered from port " + std::to_string(senderPort) +
              " without being listed): added to " + kDeviceListFileName + " of group " +
              std::to_string(groupPort_) + " because [Kernel] LearnDevices=1");
    }
  } catch (const std::exception& error) {
    faults_.Report(Fault::Handler, std::string("NMUDP1DataReceived: ") + error.what());
  } catch (...) {
    faults_.Report(Fault::Handler, "NMUDP1DataReceived: unknown error");
  }
}

void KORVALcore::Tick() {
  if (!startupDone_)
    StartUp();
  ++tickCount_;
  // Events that a full disk held back go out as soon as there is room.
  if (recorder_ && recorder_->Waiting() > 0)
    recorder_->Flush();
  if (tickCount_ % kMaintenancePeriod == kMaintenanceTick)
    MonthlyMaintenance();
  CommandIntake();
  TrapIntake();
  SendPhase();
  SendTrapPolls();
  if (pending_.PendingCommand != 0)
    --pending_.PendingCommand;
  DataLogStep();
  EvaluateCurrentDevice();
  EvaluateTrapPolls();
  WriteDisplayFile(groupDirectory_, table_);
}

void KORVALcore::StartUp() {
  groupPort_ = ParseGroupPort(arguments_);
  if (groupPort_ != 0 && !endpoint_.SetLocalPort(groupPort_)) {
    faults_.Report(Fault::Bind, "cannot bind UDP port " + std::to_string(groupPort_));
  }
  const Folders folders = ReadFolders(programFolder_);
  dataRoot_ = folders.dataRoot;
  listSeparator_ = folders.listSeparator;
  groupDirectory_ = GroupFolder(dataRoot_, groupPort_);
  files::MakeDirectory(groupDirectory_);
  lists_.SetGroupDirectory(groupDirectory_);

  const std::string display = files::Resolve(groupDirectory_, kDisplayFileName);
  if (files::Exists(display))
    files::Remove(display);
  files::Touch(display);

  lists_.LoadAtStartup();
  lists_.LoadDeviceSettings();
  community_ = ReadCommunity(dataRoot_);
  texts_ = KernelTexts::Load(programFolder_, dataRoot_, systemLanguageId_);
  recorder_.emplace(dataRoot_, groupDirectory_, listSeparator_, texts_, clock_, groupPort_,
                    report_);
  startupDone_ = true;
}

void KORVALcore::MonthlyMaintenance() {
  const DateTime now = clock_.Now();
  const LocalTime today = ToLocalTime(now);
  const int targetMonth = today.month == 12 ? 1 : today.month + 1;
  for (size_t device = 0; device < lists_.DeviceCount(); ++device) {
    if (const std::optional<std::string> folder = lists_.DeviceFolder(device)) {
      EmptyMonthFolder(*folder, targetMonth);
    }
    if (table_.records[device].BatteryDate < now) {
      currentDevice_ = static_cast<uint16_t>(device);
      RecordEvent(kEventBatteryDue, device);
    }
  }
}

void KORVALcore::CommandIntake() {
  const CommandRecord record = TakeCommandRecord(groupDirectory_);
  // Byte 1 is a list index and bytes 3 to 6 are the address meant. If the list changed after the
  // command was written, the index alone could reach another device. Four zero bytes match any
  // line.
  if (IsRemoteCommand(record[0]) && !NamesListedDevice(record, lists_.Address(record[1]))) {
    // Taken from the file like any other command, and never carried out.
    faults_.Report(Fault::Command, "remote command " + std::to_string(record[0]) +
                                       " refused: it names " + std::to_string(record[3]) + "." +
                                       std::to_string(record[4]) + "." + std::to_string(record[5]) +
                                       "." + std::to_string(record[6]) + ", but line " +
                                       std::to_string(record[1]) + " of the device list holds \"" +
                                       lists_.Address(record[1]) + "\"",
                   record[1]);
    return;
  }
  // A remote command taken here replaces a self test still counting down, whose follow-up poll is
  // then lost.
  switch (StoreCommand(record, pending_)) {
    case kReloadLists:
      ReloadLists();
      break;
    case kReloadSettings:
      lists_.LoadDeviceSettings();
      break;
    default:
      break;
  }
}

void KORVALcore::ReloadLists() {
  if (!lists_.Reload())
    return;
  currentDevice_ = 0;
  trapPolls_.Forget();
  for (DeviceRecord& record : table_.records)
    record.DeviceKind = kKindUnidentified;
  settleCountdown_.fill(kSettleVisits);
  // The lines may belong to other addresses now.
  faults_.ClearAll(Fault::Send);
  lists_.LoadDeviceSettings();
}

void KORVALcore::SendPhase() {
  // A reference, so that clearing the command here also clears it for the countdown in Tick.
  const size_t count = lists_.DeviceCount();
  uint8_t& command = pending_.PendingCommand;
  if (count == 0) {
    // A remote command must not wait here to be sent later as another code
    // while the countdown below runs it down.
    if (IsRemoteCommand(command)) {
      faults_.Report(Fault::Command, "remote command " + std::to_string(command) +
                                         " dropped: the device list is empty");
      command = 0;
    }
    return;
  }
  // The value 1 here is no list reload but the end of the self test's countdown: sent as 5 in tick
  // n, it is 4, 3 and 2 in the next three ticks and 1 in tick n+4, which polls the target again.
  // If the target is then outside the list, the device in turn is polled.
  if (command == kReloadLists || IsRemoteCommand(command)) {
    if (pending_.PendingTarget < count) {
      // The round continues after the target: with the turn at 2 and target 7, device 7 is served
      // now and 8 next.
      currentDevice_ = pending_.PendingTarget;
    } else if (IsRemoteCommand(command)) {
      faults_.Report(Fault::Command, "remote command " + std::to_string(command) +
                                         " dropped: no device " +
                                         std::to_string(pending_.PendingTarget) + " in a list of " +
                                         std::to_string(count));
      command = 0;
    }
  }
  if (currentDevice_ >= count)
    currentDevice_ = 0;
  if (IsRemoteCommand(command)) {
    SendRemoteCommand();
  } else {
    SendPoll();
  }
}

void KORVALcore::SendRemoteCommand() {
  // A copy, because the pending code is cleared before the plan is made. Clearing it first means a
  // command is tried once, even if the send fails.
  const PendingCommandState command = pending_;
  // The self test stays as its own countdown to the follow-up poll.
  if (command.PendingCommand != kRemoteSelfTest)
    pending_.PendingCommand = 0;
  const size_t device = currentDevice_;
  const RemoteCommandPlan plan =
      PlanRemoteCommand(command, table_.records[device].DeviceKind, community_);
  if (plan.undefined) {
    faults_.Report(Fault::Command, "remote command " + std::to_string(command.PendingCommand) +
                                       " with argument " + std::to_string(command.PendingArgument) +
                                       " defines no request; nothing sent to device " +
                                       std::to_string(device));
    return;
  }
  faults_.Clear(Fault::Command);
  // A kind without a form for this command sends nothing, and that is no fault.
  if (plan.datagram)
    SendTo(device, *plan.datagram);
}

void KORVALcore::SendPoll() {
  const size_t device = currentDevice_;
  const std::optional<Datagram> poll =
      ChoosePoll(table_.records[device], visitCount_[device], community_);
  if (poll)
    SendTo(device, *poll);
}

void KORVALcore::SendTo(size_t device, const Datagram& datagram) {
  const std::string& address = lists_.Address(device);
  // Text that is not a dotted address never reaches the endpoint and is reported like a failed
  // send. The fault is kept per device, so one that works does not clear another's.
  if (IsDottedIPv4(address) && endpoint_.Send(address, datagram.port, datagram.bytes)) {
    faults_.Clear(Fault::Send, device);
    return;
  }
  // No port in the message: an unidentified device alternates between two.
  faults_.Report(
      Fault::Send,
      "cannot send to device " + std::to_string(device) + " \"" + Printable(address) + "\"",
      device);
}

std::optional<std::chrono::duration<double>> KORVALcore::ReplyAge(size_t device) const {
  const std::optional<SteadyTime>& last = table_.lastReplySteady[device];
  if (!last)
    return std::nullopt;
  // Measured on the monotonic clock, so setting the wall clock neither times out a link nor makes
  // an old reply look fresh.
  return clock_.Monotonic() - *last;
}

void KORVALcore::DataLogStep() {
  const size_t count = lists_.DeviceCount();
  const size_t device = currentDevice_;
  if (device >= count || lists_.Settings(device).LogEnable != 1 || settleCountdown_[device] != 0) {
    return;
  }
  const auto age = ReplyAge(device);
  // The limit is 0.00011 days, about 9.5 seconds, per listed device, because a round takes one
  // tick per device: with 10 devices a reply is logged until it is 95 seconds old.
  if (!age || age->count() >= static_cast<double>(count) * kDataLogFreshDays * kSecondsPerDay) {
    return;
  }
  const std::string& address = lists_.Address(device);
  if (!IsDottedIPv4(address))
    return;  // no folder of its own
  const DataLogResult result = WriteDataLog(groupDirectory_, address, table_.records[device],
                                            clock_.Now(), listSeparator_, texts_);
  // A sample that cannot be written is lost (the next comes a round later),
  // but a full disk is told once, and its end too.
  if (!report_)
    return;
  if (result == DataLogResult::Failed && !dataLogTroubled_) {
    // Read before the message is built, since building it may change errno.
    const int error = errno;
    report_("cannot write the data log in \"" + groupDirectory_ + address +
            "/\": " + std::strerror(error) + "; samples are lost until writing works again");
    dataLogTroubled_ = true;
  } else if (result != DataLogResult::Failed && dataLogTroubled_) {
    report_("data logs are written again");
    dataLogTroubled_ = false;
  }
}

void KORVALcore::EvaluateCurrentDevice() {
  const size_t count = lists_.DeviceCount();
  const size_t device = currentDevice_ < kMaxDevices ? currentDevice_ : 0;
  Evaluate(device);
  // A reply to a trap's poll that this evaluation saw needs no second one.
  trapPolls_.Evaluated(device, table_);
  ++visitCount_[device];
  currentDevice_ = static_cast<uint16_t>(device + 1 < count ? device + 1 : 0);
  if (settleCountdown_[currentDevice_] > 0 && count > 0)
    --settleCountdown_[currentDevice_];
}

// The link check, the event tests against the device's snapshot and the
// recording, by the same rules for the rotation's visit and a trap's poll.
bool KORVALcore::Evaluate(size_t device) {
  const size_t count = lists_.DeviceCount();
  const auto age = ReplyAge(device);
  const bool linkTimedOut =
      !age || age->count() > static_cast<double>(count) * kLinkTimeoutDays * kSecondsPerDay;
  const uint8_t event = EvaluateDevice(table_.records[device], snapshots_[device], linkTimedOut);
  if (event == kNoEvent || settleCountdown_[device] != 0)
    return false;
  RecordEvent(event, device);
  return true;
}

void KORVALcore::TrapIntake() {
  trapPolls_.Intake(ReadTrapPollFile(groupDirectory_),
                    [this](const std::string& address) { return lists_.FindDevice(address); });
}

void KORVALcore::SendTrapPolls() {
  const size_t count = lists_.DeviceCount();
  for (const size_t device : trapPolls_.Due(clock_.Monotonic())) {
    if (device >= count)
      continue;
    const std::optional<Datagram> poll = TrapPoll(table_.records[device], community_);
    if (!poll)
      continue;
    SendTo(device, *poll);
    trapPolls_.Sent(device, clock_.Monotonic(), tickCount_);
  }
}

void KORVALcore::EvaluateTrapPolls() {
  const size_t count = lists_.DeviceCount();
  for (const size_t device : trapPolls_.Answered(table_, tickCount_)) {
    if (device < count)
      Evaluate(device);
  }
}

void KORVALcore::RecordEvent(uint8_t code, size_t device) {
  if (recorder_)
    recorder_->RecordEvent(code, device, lists_.Name(device), lists_.Address(device));
}

}  // namespace korval::kernel
