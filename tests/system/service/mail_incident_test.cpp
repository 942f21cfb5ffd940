// A power incident as an administrator lives it: the real service host with
// real kernels polling simulated UPS devices (upssim), the real Herald and a
// real SMTP server (aiosmtpd), all in namespaces of their own. Every event
// the kernels record in the journal must reach a mail within 30 s (a repeat
// of a standing condition within RepeatMinutes of its mail counts as told),
// no minute may carry more than 10 mails, and the first mail of a burst must
// come within 2 s of its first record. The faults: the mail server down for
// two minutes during a burst, and the service restarted in the middle of a
// send.
#include "tests/system/service/mail_incident_fixture.h"

namespace korval::service_testing {
namespace {

TEST_F(MailIncident, OneDeviceOnBatteryAndBack) {
  Devices(Group(7001, 1, 31));
  MailSettings();
  Start();
  WaitUntilSettled(60s);
  const double start = Step("utility=fail", 1, 30s);
  const double back = Step("utility=ok", 1, 30s);
  CheckPhase("one device on battery", start, back);
  CheckPhase("one device back", back, WallNow() + 1);
}

TEST_F(MailIncident, SixteenDevicesOfOneGroupAtOnceAndBackWithOneRecipientRefused) {
  Devices(Group(7002, 16, 32));
  // The refused recipient is told in the log once per mail; the others get
  // every mail, and nothing is sent again for it.
  MailSettings("SendTo=ops@example.com, gone@example.com\r\n");
  Start(true, {"--refuse-rcpt", "gone@example.com"});
  WaitUntilSettled(150s);
  const double start = Step("utility=fail", 16, 90s);
  const double back = Step("utility=ok", 16, 90s);
  const auto down = CheckPhase("16 devices on battery", start, back);
  const auto up = CheckPhase("16 devices back", back, WallNow() + 1);
  EXPECT_EQ(down.written, 16u);
  EXPECT_EQ(up.written, 16u);
  std::multiset<std::string> keys;
  for (const Mail& m : Mails())
    for (const MailRow& row : m.rows)
      keys.insert(row.key);
  for (const std::string& key : keys)
    EXPECT_EQ(keys.count(key), 1u) << key << " mailed twice";
}

TEST_F(MailIncident, EightGroupsOfEightOnBatteryThenBatteryLowThenBack) {
  std::vector<Device> devices;
  for (int g = 0; g < 8; ++g) {
    auto group = Group(uint16_t(7011 + g), 8, 41 + g);
    devices.insert(devices.end(), group.begin(), group.end());
  }
  Devices(devices);
  MailSettings();
  Start();
  WaitUntilSettled(150s);
  const double start = Step("utility=fail", 64, 60s);
  const double low = Step("battery=low", 64, 60s);
  const double back = Step("utility=ok battery=normal", 64, 60s);
  const auto a = CheckPhase("64 on battery", start, low);
  const auto b = CheckPhase("64 battery low", low, back);
  const auto c = CheckPhase("64 back", back, WallNow() + 1);
  EXPECT_EQ(a.written, 64u);
  EXPECT_EQ(b.written, 64u);
  EXPECT_EQ(c.written, 64u);
  bool subject = false;
  for (const Mail& m : Mails())
    subject = subject || m.subject.find("UPS on battery") != std::string::npos;
  EXPECT_TRUE(subject) << "a digest's subject names the most serious event";
}

TEST_F(MailIncident, AStandingAlarmForAMinute) {
  std::vector<Device> devices = Group(7003, 1, 33);
  devices[0].kind = "sagent";
  Devices(devices);
  MailSettings();
  Start();
  WaitUntilSettled(90s);
  const double start = WallNow();
  Change("ent9.1.3=1");
  std::this_thread::sleep_for(60s);
  Change("ent9.1.3=0");
  const auto figures = CheckPhase("a standing alarm", start, WallNow());
  EXPECT_GE(figures.written, 20u) << "an alarm on every visit";
  EXPECT_LE(figures.mails, 2u) << "mailed at its first occurrence, then within RepeatMinutes not";
}

TEST_F(MailIncident, TheMailServerDownForTwoMinutesDuringABurst) {
  Devices(Group(7004, 4, 34));
  MailSettings();
  Start(false);
  WaitUntilSettled(60s);
  const double start = WallNow();
  Change("utility=fail");
  std::this_thread::sleep_for(120s);
  EXPECT_TRUE(Mails().empty());
  StartServer();
  // The retries wait 30 s, then 2 min: the third try, 150 s after the first.
  ASSERT_TRUE(WaitFor([&] { return !Mails().empty(); }, 60s)) << "nothing came after the outage";
  const std::vector<Seen> records = SeenSince(start);
  ASSERT_EQ(records.size(), 4u);
  std::multiset<std::string> keys;
  for (const Mail& m : Mails())
    for (const MailRow& row : m.rows)
      keys.insert(row.key);
  for (const Seen& s : records)
    EXPECT_EQ(keys.count(KeyOf(s.record.name, s.record.text)), 1u)
        << s.record.name << ": every event once";
  std::printf("server down 2 min: %zu events written, %zu mails after the outage\n",
              records.size(), Mails().size());
}

TEST_F(MailIncident, TheServiceRestartedInTheMiddleOfASend) {
  Devices(Group(7005, 4, 35));
  MailSettings();
  // Each mail takes 3 s at the server: time enough to stop the service.
  Start(true, {"--data-delay", "3"});
  WaitUntilSettled(60s);
  const double start = WallNow();
  Change("utility=fail");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(data_ + "MailDigest.json"); }, 10s));
  std::this_thread::sleep_for(1s);
  const pid_t first = service_->Service();
  ASSERT_EQ(kill(first, SIGTERM), 0);
  ASSERT_TRUE(WaitFor([&] { return ProcessesOf(program_ + "KORVALsvc").empty(); }, 5s));
  // The kernels live on: the way into the namespaces.
  const auto kernels = ProcessesOf(program_ + "KORVALcore");
  ASSERT_FALSE(kernels.empty());
  restarted_.emplace(std::vector<std::string>{"/usr/bin/nsenter", "-t",
                                              std::to_string(kernels[0].pid), "-a",
                                              "/usr/bin/env",
                                              "INVOCATION_ID=0123456789abcdef0123456789abcdef",
                                              program_ + "KORVALsvc"},
                     base_ / "restarted.log");
  std::this_thread::sleep_for(40s);
  const std::vector<Seen> records = SeenSince(start);
  ASSERT_EQ(records.size(), 4u);
  const std::vector<Mail> mails = Mails();
  std::multiset<std::string> keys;
  for (const Mail& m : mails)
    for (const MailRow& row : m.rows)
      keys.insert(row.key);
  for (const Seen& s : records)
    EXPECT_GE(keys.count(KeyOf(s.record.name, s.record.text)), 1u) << "at least once";
  // What came twice is the one digest that was on its way.
  std::set<std::string> twice;
  for (const std::string& key : keys)
    if (keys.count(key) > 1)
      twice.insert(key);
  bool oneDigest = twice.empty();
  for (const Mail& m : mails) {
    std::set<std::string> in;
    for (const MailRow& row : m.rows)
      in.insert(row.key);
    oneDigest = oneDigest || std::includes(in.begin(), in.end(), twice.begin(), twice.end());
  }
  EXPECT_TRUE(oneDigest) << "more than the digest in flight came twice";
  for (const std::string& key : keys)
    EXPECT_LE(keys.count(key), 2u) << key;
  std::printf("service restarted mid-send: %zu events written, %zu mails, %zu events twice\n",
              records.size(), mails.size(), twice.size());
}


TEST_F(MailIncident, AKilledKernelIsRestartedAndToldInOneMailAndOnceMoreWhenItRunsAgain) {
  Devices(Group(7006, 2, 36));
  MailSettings();
  Start();
  WaitUntilSettled(60s);
  const auto kernels = ProcessesOf(program_ + "KORVALcore");
  ASSERT_EQ(kernels.size(), 1u);
  const double killed = WallNow();
  ASSERT_EQ(kill(kernels[0].pid, SIGKILL), 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto now = ProcessesOf(program_ + "KORVALcore");
        return now.size() == 1 && now[0].pid != kernels[0].pid;
      },
      2s))
      << "not restarted within 2 s";
  const std::string stopped = "Monitoring of group 7006 stopped (killed by signal 9)";
  const std::string again = "Monitoring of group 7006 runs again (last status: killed by signal 9)";
  const auto mailed = [&](const std::string& text) {
    return MailedKeys(Mails()).count(KeyOf("Group 7006", text));
  };
  EXPECT_TRUE(WaitFor([&] { return mailed(stopped) > 0; }, 10s)) << "no mail said so";
  EXPECT_TRUE(WaitFor([&] { return mailed(again) > 0; }, 30s)) << "no mail when it ran again";
  std::this_thread::sleep_for(15s);
  EXPECT_EQ(mailed(stopped), 1u);
  EXPECT_EQ(mailed(again), 1u);
  std::vector<int> codes;
  for (const Seen& seen : SeenSince(killed)) {
    EXPECT_EQ(seen.record.group, 7006);
    if (seen.record.device == 0) {
      EXPECT_EQ(seen.record.name, "Group 7006");
      codes.push_back(seen.record.code);
    }
  }
  EXPECT_EQ(codes, (std::vector<int>{121, 123})) << "one event when it stopped, one when it ran";
  const std::string last = GetBytes(data_ + "LastEvent.Txt");
  EXPECT_NE(last.find("Group 7006 >>  " + again), std::string::npos) << last;
}

TEST_F(MailIncident, AKernelStoppedFor40sIsToldAsNotTickingAndAsTickingAgainAndNotRestarted) {
  Devices(Group(7007, 2, 37));
  MailSettings();
  Start();
  WaitUntilSettled(60s);
  const auto kernels = ProcessesOf(program_ + "KORVALcore");
  ASSERT_EQ(kernels.size(), 1u);
  const double stopped = WallNow();
  ASSERT_EQ(kill(kernels[0].pid, SIGSTOP), 0);
  std::this_thread::sleep_for(40s);
  ASSERT_EQ(kill(kernels[0].pid, SIGCONT), 0);
  std::this_thread::sleep_for(20s);
  std::vector<int> groupCodes;
  for (const Seen& seen : SeenSince(stopped)) {
    if (seen.record.name == "Group 7007")
      groupCodes.push_back(seen.record.code);
    else
      ADD_FAILURE() << "device event after SIGCONT: " << seen.record.name << ": "
                    << seen.record.text;
  }
  EXPECT_EQ(groupCodes, (std::vector<int>{124, 125}));
  const auto now = ProcessesOf(program_ + "KORVALcore");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].pid, kernels[0].pid) << "a kernel that lives is not restarted";
  const auto keys = MailedKeys(Mails());
  EXPECT_EQ(keys.count(KeyOf("Group 7007",
                             "The kernel of group 7007 is not ticking (display file not rewritten "
                             "for 30 s)")),
            1u);
  EXPECT_EQ(keys.count(KeyOf("Group 7007", "The kernel of group 7007 is ticking again")), 1u);
}

// Another process holds the group's port when its kernel starts: the kernel
// lives and ticks but hears nothing. The group is told once as stopped with
// the cause, in a mail, and once as running again when the port is free.
TEST_F(MailIncident, AKernelWhosePortAnotherProcessHoldsIsToldOnceWithTheCause) {
  Devices(Group(7010, 1, 40));
  PutBytes(data_ + "GroupList.txt", "");
  MailSettings();
  Start();
  std::optional<Background> holder;
  holder.emplace(std::vector<std::string>{"/usr/bin/nsenter", "-t", network_, "-n",
                                          "/usr/bin/python3", "-c",
                                          "import socket, sys, time\n"
                                          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                          "s.bind(('0.0.0.0', 7010))\n"
                                          "open(sys.argv[1], 'w').close()\n"
                                          "time.sleep(600)\n",
                                          base_ / "holder.ready"},
                 base_ / "holder.log");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(base_ / "holder.ready"); }, 20s))
      << GetBytes(base_ / "holder.log");
  const double begin = WallNow();
  PutBytes(data_ + "GroupList.txt", "7010\r\n");
  PutBytes(data_ + "Cmdbuffer.Dat", std::string("\2\0\0\0\0\0\0\0", 8));
  const std::string stopped = "Monitoring of group 7010 stopped (port 7010 in use)";
  const std::string again = "Monitoring of group 7010 runs again (last status: port 7010 in use)";
  const auto mailed = [&](const std::string& text) {
    return MailedKeys(Mails()).count(KeyOf("Group 7010", text));
  };
  EXPECT_TRUE(WaitFor([&] { return mailed(stopped) > 0; }, 30s)) << "no mail named the cause";
  // The service may have started a kernel on its third tick before command 2.
  const auto kernels = ProcessesOf(program_ + "KORVALcore");
  ASSERT_EQ(kernels.size(), 1u);
  std::this_thread::sleep_for(30s);
  EXPECT_EQ(mailed(stopped), 1u) << "no storm";
  holder.reset();
  EXPECT_TRUE(WaitFor([&] { return mailed(again) > 0; }, 30s)) << "not told when it ran again";
  std::vector<int> codes;
  for (const Seen& seen : SeenSince(begin))
    if (seen.record.name == "Group 7010")
      codes.push_back(seen.record.code);
  EXPECT_EQ(codes, (std::vector<int>{121, 123}));
  const auto now = ProcessesOf(program_ + "KORVALcore");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].pid, kernels[0].pid) << "a kernel that lives is not restarted";
}

TEST_F(MailIncident, TheMailServerDownFor90sThenHeraldKilledMidSendParksNothingForLong) {
  Devices(Group(7008, 2, 38));
  MailSettings();
  Start(false);
  WaitUntilSettled(60s);
  const double start = WallNow();
  Change("utility=fail");
  std::this_thread::sleep_for(90s);
  // Each mail takes 3 s at the server: time enough to kill Herald in it.
  StartServer({"--data-delay", "3"});
  const double back = WallNow();
  std::vector<RunningProcess> heralds;
  ASSERT_TRUE(WaitFor(
      [&] {
        heralds = ProcessesOf(program_ + "Herald");
        return !heralds.empty();
      },
      90s))
      << "no try after the server came back";
  std::this_thread::sleep_for(1500ms);
  for (const RunningProcess& herald : heralds)
    kill(herald.pid, SIGKILL);
  // The events of the next minute: a new event brings the next try near.
  Change("utility=ok");
  const auto allMailed = [&] {
    const auto keys = MailedKeys(Mails());
    for (const Seen& seen : SeenSince(start))
      if (keys.count(KeyOf(seen.record.name, seen.record.text)) == 0)
        return false;
    return true;
  };
  EXPECT_TRUE(WaitFor(allMailed, std::chrono::milliseconds(long((back + 150 - WallNow()) * 1000))))
      << "not every event reached the mailbox within 2.5 minutes of the server's return";
  const std::vector<Seen> records = SeenSince(start);
  EXPECT_EQ(records.size(), 4u);
  std::printf("server down 90 s, Herald killed mid-send: %zu events, %zu mails, all in %.1f s "
              "after the server came back\n",
              records.size(), Mails().size(), WallNow() - back);
}

TEST_F(MailIncident, AFullDiskDuringASendMailsTheDigestOnce) {
  // The data root on a small file system of this test's own (a tmpfs in a
  // mount namespace that the service's namespaces copy), so that it can be
  // filled for real while Herald sends.
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace here";
  ASSERT_EQ(mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=8m,mode=0755"), 0);
  Devices(Group(7009, 2, 39));
  MailSettings();
  Start(true, {"--data-delay", "3"});
  WaitUntilSettled(60s);
  const double start = WallNow();
  Change("utility=fail");
  ASSERT_TRUE(WaitFor([&] { return !ProcessesOf(program_ + "Herald").empty(); }, 10s));
  std::this_thread::sleep_for(500ms);
  // The disk fills while the mail is on its way.
  const std::string filler = data_ + "filler";
  {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    struct statvfs disk {};
    ASSERT_EQ(fstatvfs(fd, &disk), 0);
    ASSERT_EQ(posix_fallocate(fd, 0, off_t(disk.f_bavail * disk.f_frsize)), 0);
    close(fd);
  }
  ASSERT_TRUE(WaitFor([&] { return ProcessesOf(program_ + "Herald").empty(); }, 30s));
  std::this_thread::sleep_for(5s);
  fs::remove(filler);
  // Long enough for a retry (30 s) had the result been lost.
  std::this_thread::sleep_for(45s);
  const std::vector<Seen> records = SeenSince(start);
  EXPECT_EQ(records.size(), 2u);
  const auto keys = MailedKeys(Mails());
  for (const Seen& seen : records)
    EXPECT_EQ(keys.count(KeyOf(seen.record.name, seen.record.text)), 1u)
        << seen.record.name << ": mailed once";
  std::printf("full disk during a send: %zu events, %zu mails\n", records.size(), Mails().size());
  stopWatch_ = true;
  if (watch_.joinable())
    watch_.join();
  server_.reset();
  simulator_.reset();
  service_.reset();
  umount2(data_.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace korval::service_testing
