// The soak: four groups of sixteen simulated UPS devices, the real service
// host, kernels, Herald and an SMTP server, and a fault every minute: a
// kernel killed (kill -9), the service killed and started again as systemd
// would, the mail server down for 90 s, Herald killed in the middle of a
// send, a kernel stopped for 20 s. Every minute three devices of each group
// go on battery and the three of the minute before come back. At the end
// every journal event must be in a mail, nothing mailed more often than it
// was recorded but for the one digest Herald was killed in, and every killed
// kernel restarted and told. KORVAL_SOAK_CYCLES runs the five minutes that
// many times (bench/soak/soak.sh, for hours); the figures go to stdout.
#include <cstdlib>

#include "tests/system/service/mail_incident_fixture.h"

namespace korval::service_testing {
namespace {

constexpr uint16_t kFirstGroup = 7021;
constexpr int kGroups = 4;
constexpr int kPerGroup = 16;

class Soak : public MailIncident {
 protected:
  // The kernel of group, 0 when none runs.
  pid_t KernelOf(uint16_t group) {
    for (const RunningProcess& p : ProcessesOf(program_ + "KORVALcore"))
      if (!p.arguments.empty() && p.arguments[0] == std::to_string(group))
        return p.pid;
    return 0;
  }
  // Devices first to first + 2 of every group (1-based, wrapping within 15).
  void Toggle(int first, const std::string& change) {
    Change(change, [&](const Device& d) {
      const int index = std::stoi(d.simulated.substr(d.simulated.find('d') + 1));
      return index >= first && index < first + 3;
    });
  }
  void At(double start, double seconds) {
    const double wait = start + seconds - WallNow();
    if (wait > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(long(wait * 1000)));
  }
  void KillKernel(uint16_t group) {
    const pid_t kernel = KernelOf(group);
    ASSERT_NE(kernel, 0);
    ASSERT_EQ(kill(kernel, SIGKILL), 0);
    ++kernelsKilled_;
    const bool back = WaitFor(
        [&] {
          const pid_t now = KernelOf(group);
          return now != 0 && now != kernel;
        },
        3s);
    EXPECT_TRUE(back) << "the kernel of group " << group << " was not restarted";
    kernelsRestarted_ += back;
  }
  void KillAndRestartService() {
    // Not in a send: a digest on its way when the service dies is the one
    // that may come twice (the service test of that has its own rule).
    WaitFor([&] { return ProcessesOf(program_ + "Herald").empty(); }, 20s);
    const auto services = ProcessesOf(program_ + "KORVALsvc");
    ASSERT_EQ(services.size(), 1u);
    ASSERT_EQ(kill(services[0].pid, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return ProcessesOf(program_ + "KORVALsvc").empty(); }, 5s));
    const auto kernels = ProcessesOf(program_ + "KORVALcore");
    ASSERT_FALSE(kernels.empty()) << "the kernels outlive the service";
    // As the tests' systemd stand-in: the same namespaces, INVOCATION_ID set.
    restarted_.reset();
    restarted_.emplace(std::vector<std::string>{"/usr/bin/nsenter", "-t",
                                                std::to_string(kernels[0].pid), "-a",
                                                "/usr/bin/env",
                                                "INVOCATION_ID=0123456789abcdef0123456789abcdef",
                                                program_ + "KORVALsvc"},
                       base_ / ("restarted" + std::to_string(++serviceRestarts_) + ".log"));
    ASSERT_TRUE(WaitFor([&] { return ProcessesOf(program_ + "KORVALsvc").size() == 1; }, 10s));
    // The way into the namespaces for the mail server from now on.
    network_ = std::to_string(ProcessesOf(program_ + "KORVALsvc")[0].pid);
  }
  // Herald, killed in the middle of a send: the keys of the mail it was on.
  void KillHeraldMidSend() {
    std::vector<RunningProcess> heralds;
    if (!WaitFor(
            [&] {
              heralds = ProcessesOf(program_ + "Herald");
              return !heralds.empty();
            },
            150s)) {  // the back-off's step may be 2 min
      ADD_FAILURE() << "no send to kill Herald in";
      return;
    }
    std::this_thread::sleep_for(1s);  // the server takes 2 s per mail
    for (const RunningProcess& herald : heralds)
      heraldsKilled_ += kill(herald.pid, SIGKILL) == 0;
  }

  // One cycle of five minutes, devices 1 + 3k for minute k.
  void Cycle(int cycle) {
    const double start = WallNow();
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    Toggle(1, "utility=fail");
    KillKernel(kFirstGroup + cycle % kGroups);
    At(start, 60);
    Toggle(1, "utility=ok");
    Toggle(4, "utility=fail");
    KillAndRestartService();
    At(start, 120);
    server_.reset();  // the mail server down for 90 s
    Toggle(4, "utility=ok");
    Toggle(7, "utility=fail");
    At(start, 180);
    Toggle(7, "utility=ok");
    Toggle(10, "utility=fail");
    At(start, 210);
    StartServer({"--data-delay", "2"});
    KillHeraldMidSend();
    At(start, 240);
    const pid_t stopped = KernelOf(uint16_t(kFirstGroup + (cycle + 1) % kGroups));
    ASSERT_NE(stopped, 0);
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
    Toggle(10, "utility=ok");
    Toggle(13, "utility=fail");
    At(start, 260);
    ASSERT_EQ(kill(stopped, SIGCONT), 0);
    At(start, 300);
    Toggle(13, "utility=ok");
  }

  int kernelsKilled_ = 0;
  int kernelsRestarted_ = 0;
  int serviceRestarts_ = 0;
  int heraldsKilled_ = 0;
};

TEST_F(Soak, FourGroupsOfSixteenWithAFaultEveryMinute) {
  std::vector<Device> devices;
  for (int g = 0; g < kGroups; ++g) {
    const auto group = Group(uint16_t(kFirstGroup + g), kPerGroup, 61 + g);
    devices.insert(devices.end(), group.begin(), group.end());
  }
  Devices(devices);
  MailSettings();
  Start(true, {"--data-delay", "2"});
  WaitUntilSettled(180s);
  int cycles = 1;
  if (const char* text = std::getenv("KORVAL_SOAK_CYCLES"))
    cycles = std::max(1, std::atoi(text));
  const double begin = WallNow();
  for (int cycle = 0; cycle < cycles && !HasFatalFailure(); ++cycle)
    Cycle(cycle);

  // Every record in a mail (a repeat within RepeatMinutes of its mail counts
  // as told): up to 150 s after the last change.
  const auto told = [&](const Seen& s, const std::vector<Mail>& mails, double* delay) {
    const std::string key = KeyOf(s.record.name, s.record.text);
    for (const Mail& m : mails)
      for (const MailRow& row : m.rows)
        if (row.key == key && m.at >= s.at - 3600 && m.at >= begin) {
          if (delay)
            *delay = std::max(0.0, m.at - s.at);
          return true;
        }
    return false;
  };
  const auto allTold = [&] {
    const std::vector<Mail> mails = Mails();
    for (const Seen& s : SeenSince(begin))
      if (!told(s, mails, nullptr))
        return false;
    return true;
  };
  const bool drained = WaitFor(allTold, 150s);
  const std::vector<Seen> records = SeenSince(begin);
  const std::vector<Mail> mails = Mails();
  double largest = 0;
  size_t untold = 0;
  for (const Seen& s : records) {
    double delay = 0;
    if (!told(s, mails, &delay)) {
      ++untold;
      ADD_FAILURE() << "never mailed: " << s.record.name << ": " << s.record.text;
      continue;
    }
    // The first mail that carried it, for this record (not one before it).
    const std::string key = KeyOf(s.record.name, s.record.text);
    for (const Mail& m : mails) {
      bool has = false;
      for (const MailRow& row : m.rows)
        has = has || row.key == key;
      if (has && m.at >= s.at - 1) {
        largest = std::max(largest, m.at - s.at);
        break;
      }
    }
  }
  EXPECT_TRUE(drained);

  // Nothing more often than recorded, but for the digest Herald was killed in
  // (the server may have taken it as the connection went).
  std::map<std::string, int64_t> recorded, mailed;
  for (const Seen& s : records)
    ++recorded[KeyOf(s.record.name, s.record.text)];
  for (const Mail& m : mails)
    if (m.at >= begin)
      for (const MailRow& row : m.rows)
        mailed[row.key] += row.count;
  std::set<std::string> twice;
  for (const auto& [key, count] : mailed)
    if (count > recorded[key])
      twice.insert(key);
  size_t inOneMail = 0;
  for (const Mail& m : mails) {
    std::set<std::string> in;
    for (const MailRow& row : m.rows)
      in.insert(row.key);
    if (!twice.empty() && std::includes(in.begin(), in.end(), twice.begin(), twice.end()))
      ++inOneMail;
  }
  EXPECT_TRUE(twice.empty() || (heraldsKilled_ > 0 && inOneMail > 0))
      << twice.size() << " events mailed more often than recorded, not all of one digest";

  // Every killed kernel restarted and told, in the journal and in a mail.
  int stoppedTold = 0, runsTold = 0;
  for (const Seen& s : records) {
    if (s.record.code == 121 && s.record.text.find("killed by signal 9") != std::string::npos)
      ++stoppedTold;
    if (s.record.code == 123 && s.record.text.find("killed by signal 9") != std::string::npos)
      ++runsTold;
  }
  EXPECT_EQ(kernelsRestarted_, kernelsKilled_);
  EXPECT_EQ(stoppedTold, kernelsKilled_) << "each killed kernel told once as stopped";
  EXPECT_EQ(runsTold, kernelsKilled_) << "and once as running again";
  for (const Seen& s : records)
    if (s.record.code == 1)
      ADD_FAILURE() << "link lost: " << s.record.name << " (no fault here silences a device)";

  std::printf("soak: %d cycle(s) of 5 min, %zu events, %zu mails, %zu never mailed, %zu mailed "
              "twice, largest delay %.1f s, kernels killed %d and restarted %d, service "
              "restarted %d, Herald killed %d\n",
              cycles, records.size(), mails.size(), untold, twice.size(), largest,
              kernelsKilled_, kernelsRestarted_, serviceRestarts_, heraldsKilled_);
  RecordProperty("events", int(records.size()));
  RecordProperty("mails", int(mails.size()));
  RecordProperty("largest delay ms", int(largest * 1000));
  RecordProperty("kernel restarts", kernelsRestarted_);
}

}  // namespace
}  // namespace korval::service_testing
