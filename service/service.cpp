#include "service/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>

#include "common/formats/command_record.h"
#include "common/platform/files.h"
#include "common/formats/group_list.h"
#include "common/formats/ini_file.h"
#include "common/formats/mail_keys.h"
#include "common/model/event_codes.h"
#include "common/model/event_selection.h"
#include "common/platform/child_process.h"
#include "common/platform/process.h"
#include "common/formats/settings_keys.h"
#include "common/formats/userpath.h"
#include "common/model/event_codes.h"
#include "service/event_file.h"
#include "service/group_list.h"

namespace korval::service {
namespace {

constexpr std::chrono::milliseconds kStopPoll{50};
constexpr mode_t kDataRootMode = 02770;
constexpr mode_t kUserPathMode = 0644;

}  // namespace

bool PlatformSystem::StartDetached(const std::string& program,
                                   const std::vector<std::string>& arguments) {
  return platform::StartDetached(program, arguments);
}

int PlatformSystem::FindProcessesByName(const std::string& name, bool end) {
  return platform::FindProcessesByName(name, end);
}

std::vector<std::vector<std::string>> PlatformSystem::ArgumentsOfProcesses(
    const std::string& name) {
  return platform::ArgumentsOfProcesses(name);
}

void PlatformSystem::Wait(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

pid_t PlatformSystem::StartChild(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const std::string* input) {
  return platform::StartChild(program, arguments, input);
}

std::optional<platform::ChildExit> PlatformSystem::ReapChild(pid_t pid) {
  return platform::ReapChild(pid);
}

void PlatformSystem::EndChild(pid_t pid, bool hard) {
  platform::EndChild(pid, hard);
}

platform::PortHolder PlatformSystem::WhoHoldsUdpPort(uint16_t port, pid_t pid) {
  return platform::WhoHoldsUdpPort(port, pid);
}

const Clock& TKORVALdeskService::DefaultClock() {
  static const SystemClock clock;
  return clock;
}

TKORVALdeskService::TKORVALdeskService(ServiceSystem& system, ServiceFolders folders,
                                       FaultReports::Reporter report, const Clock& clock,
                                       FaultReports::Reporter info)
    : system_(system),
      folders_(std::move(folders)),
      faults_(report),
      error_(report),
      info_(info ? info : report),
      mailing_(system, clock, folders_.programFolder, folders_.dataRoot, info_, report),
      groupEvents_(folders_.programFolder, folders_.dataRoot, folders_.listSeparator,
                   folders_.systemLanguageId, clock, report),
      supervisor_(system, clock, folders_.programFolder + kKernelProgram, folders_.dataRoot,
                  [this](const GroupReport& news) { TellGroup(news); }) {
  files::AddDataRoot(folders_.dataRoot);
}

void TKORVALdeskService::JournalChanged() {
  try {
    mailing_.JournalChanged();
  } catch (const std::exception& error) {
    faults_.Report("journal", error.what());
  }
}

void TKORVALdeskService::ChildEnded() {
  try {
    supervisor_.Tick();
  } catch (const std::exception& error) {
    faults_.Report("kernels", error.what());
  }
  try {
    mailing_.Tick();
  } catch (const std::exception& error) {
    faults_.Report("mail", error.what());
  }
}

void TKORVALdeskService::Timer1Timer() {
  // An error ends this tick's work; the next tick starts afresh. The same
  // error every second is reported once.
  try {
    Tick();
    faults_.Clear("tick");
  } catch (const std::exception& error) {
    faults_.Report("tick", error.what());
  } catch (...) {
    faults_.Report("tick", "Timer1Timer: unknown error");
  }
}

void TKORVALdeskService::Tick() {
  ++tickCount_;
  if (!prepared_)
    Prepare();
  WatchEventLine();
  TakeServiceCommand();
  if (tickCount_ == 3) {
    StartKernels();
    LoadMailSwitch();
  }
  supervisor_.Tick();
  groupEvents_.Flush();
  mailing_.Tick();
}

void TKORVALdeskService::Prepare() {
  // The program folder belongs to root under systemd; the installer writes
  // "UserPath.dat" there. When the service cannot, it says so once and goes
  // on, so that the kernels still start.
  const std::string userPath = files::Resolve(folders_.programFolder, kUserPathFileName);
  if (!files::Exists(userPath)) {
    if (CreateUserPath(folders_.programFolder, folders_.dataRoot, folders_.listSeparator)) {
      chmod(userPath.c_str(), kUserPathMode);
      faults_.Clear("userpath");
    } else {
      faults_.Report("userpath", "Cannot create file \"" + userPath + "\"");
    }
  }

  const std::string& root = folders_.dataRoot;
  if (!files::IsDirectory(root)) {
    if (!files::MakeDirectory(root))
      throw std::runtime_error("Cannot create folder \"" + root + "\"");
    chmod(root.c_str(), kDataRootMode);
  }
  for (const char* name : {kGroupNameFileName, kGroupListFileName}) {
    const std::string path = files::Resolve(root, name);
    if (!files::Exists(path) && !files::Touch(path))
      throw std::runtime_error("Cannot create file \"" + path + "\"");
  }
  prepared_ = true;
}

void TKORVALdeskService::WatchEventLine() {
  // The mail follows the event journal; "LastEvent.Txt" is only kept short.
  auto last = WatchEventFile(files::Resolve(folders_.dataRoot, kLastEventFileName));
  if (!last)
    return;
  rememberedEventLine_ = std::move(*last);
}

void TKORVALdeskService::TakeServiceCommand() {
  const std::string path = files::Resolve(folders_.dataRoot, kCommandFileName);
  if (!files::Exists(path))
    return;
  uint8_t code = 0;
  {
    files::LockedFile file(path, files::LockedFile::Mode::Read, false);
    if (!file.ok()) {
      // A FIFO or the like in its place, which the open refused and named:
      // it goes as a command file goes once read, so the next command that
      // is posted finds the name free.
      if (files::KindOf(path) == files::Kind::Other)
        files::Remove(path);
      return;  // held by its writer: taken on a later tick
    }
    auto record = file.ReadAt(0, 8);
    if (record && !record->empty())
      code = (*record)[0];
    // Deleted before acting, so a command that fails part-way is not repeated
    // every second; and deleted while the lock is still held, so a writer that
    // waited for it finds the file unlinked and posts into a new one instead
    // of into the file that is about to go.
    files::Remove(path);
  }
  switch (code) {
    case kStopKernels:
      StopKernels();
      break;
    case kRestartKernels:
      StartKernels();
      break;
    case kCleanAndRestart:
      StopKernels();
      CleanUp();
      StartKernels();
      break;
    case kTestMail:
      // Only while the mail switch is on, once no send is in progress; with
      // the switch off the dialog is told so at once.
      mailing_.TestMail();
      break;
    case kReloadMailSwitch:
      LoadMailSwitch();
      break;
    default:
      break;
  }
}

void TKORVALdeskService::StopKernels() {
  // Ended on purpose: none of these is restarted.
  supervisor_.Release();
  if (system_.FindProcessesByName(kKernelProgram, true) == 0)
    return;
  // SIGTERM takes effect a moment later; a kernel started before the old one
  // is gone would find its group port taken.
  for (auto waited = std::chrono::milliseconds(0); waited < kKernelStopWait; waited += kStopPoll) {
    system_.Wait(kStopPoll);
    if (system_.FindProcessesByName(kKernelProgram, false) == 0)
      return;
  }
}

void TKORVALdeskService::StartKernels() {
  StopKernels();
  const auto lines = LoadGroupList(folders_.dataRoot);
  faults_.ClearAll("group line ");
  for (const auto& line : lines) {
    const auto port = GroupPortOfLine(line);
    if (!port) {
      // The tray manager, the bridge and the display program skip such a
      // line too, so a kernel started for it would be seen by no one.
      faults_.Report("group line " + line,
                     "The line \"" + line + "\" of \"" + kGroupListFileName +
                         "\" is no group port (1 to 65535): no kernel started");
    } else {
      supervisor_.Start(*port);
    }
    // Every line costs its pause, a refused one too, so the kernels start at
    // the same moments whatever lines stand between them.
    system_.Wait(kKernelStartPause);
  }
}

void TKORVALdeskService::LoadMailSwitch() {
  IniFile ini;
  const std::string path = files::Resolve(folders_.dataRoot, kManagerSettingsFileName);
  const bool loaded = ini.Load(path);
  mailSwitch_ = static_cast<uint8_t>(Get(ini, kMailEnableKey) & 0xFF);
  MailSettings settings;
  settings.mailOn = mailSwitch_ == 1;
  const std::string events = ini.GetString(kEmailSection, kEventsKey, "");
  if (auto codes = ParseEventCodes(events)) {
    settings.rules.events = std::move(*codes);
    faults_.Clear("events");
  } else {
    faults_.Report("events", "[Email] Events=\"" + events + "\" is not a list of event codes (" +
                                 EventCodesText() + "): every event is mailed");
  }
  settings.rules.digest = std::chrono::seconds(ClampDigestSeconds(
      ini.GetInt(kEmailSection, kDigestSecondsKey, kDefaultDigestSeconds)));
  settings.rules.repeat = std::chrono::minutes(ClampRepeatMinutes(
      ini.GetInt(kEmailSection, kRepeatMinutesKey, kDefaultRepeatMinutes)));
  settings.notify = LoadNotifySettings();
  mailing_.Configure(std::move(settings));
  if (!loaded)
    throw std::runtime_error("Cannot open file \"" + path + "\"");
}

NotifySettings TKORVALdeskService::LoadNotifySettings() {
  // The command runs as the service's user: only the root-owned settings
  // file outside the data root may name it.
  NotifySettings notify;
  const SystemSettings system =
      LoadSystemSettings(folders_.systemSettings, folders_.systemSettingsOwner);
  if (!system.refusal.empty()) {
    faults_.Report("notify", system.refusal + ": no notify command runs");
    return notify;
  }
  faults_.Clear("notify");
  if (system.ini.GetInt("Notify", "Enable", 0) != 1)
    return notify;
  notify.command = system.ini.GetString("Notify", "Command", "");
  if (notify.command.empty() || notify.command.front() != '/') {
    faults_.Report("notify", "[Notify] Command=\"" + notify.command +
                                 "\" is not a full path: no notify command runs");
    return notify;
  }
  if (const std::string refusal = CheckRootOwned(notify.command, folders_.systemSettingsOwner);
      !refusal.empty()) {
    faults_.Report("notify", "The notify command is refused: " + refusal);
    return notify;
  }
  notify.enabled = true;
  notify.trustedOwner = folders_.systemSettingsOwner;
  return notify;
}

void TKORVALdeskService::CleanUp() {
  CleanUpGroups(folders_.dataRoot, LoadGroupList(folders_.dataRoot));
}

void TKORVALdeskService::TellGroup(const GroupReport& report) {
  // Told as an event of the group, as a kernel tells a UPS's; and in syslog.
  int code = kEventMonitoringStopped;
  switch (report.news) {
    case GroupNews::Stopped:
      code = kEventMonitoringStopped;
      break;
    case GroupNews::FailingAgain:
      code = kEventMonitoringFailing;
      break;
    case GroupNews::RunsAgain:
      code = kEventMonitoringRuns;
      break;
    case GroupNews::NotTicking:
      code = kEventKernelNotTicking;
      break;
    case GroupNews::TickingAgain:
      code = kEventKernelTicking;
      break;
  }
  groupEvents_.Record(report.port, code, report.lastStatus, report.text);
  if (report.news == GroupNews::Stopped && report.kernelRuns) {
    error_(report.text + "; its kernel hears no device and tries the port again every second");
  } else if (report.news == GroupNews::Stopped || report.news == GroupNews::FailingAgain) {
    const auto pause = report.nextStart.count();
    const std::string when = pause == 0        ? "at once"
                             : pause % 60 == 0 ? "in " + std::to_string(pause / 60) + " min"
                                               : "in " + std::to_string(pause) + " s";
    error_(report.text + "; its kernel is started again " + when);
  } else if (report.news == GroupNews::NotTicking) {
    error_(report.text);
  } else {
    info_(report.text);
  }
}

}  // namespace korval::service
