// The fixture of the mail's system tests: the real service host with real
// kernels polling simulated UPS devices (upssim), the real Herald and a real
// SMTP server (aiosmtpd), all in namespaces of their own; the journal as the
// test saw it grow, and the mails as the server wrote them.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "common/formats/display_file.h"
#include "common/formats/event_journal.h"
#include "common/platform/files.h"
#include "tests/support/temp_folder.h"
#include "tests/support/service_namespace.h"

namespace korval::service_testing {
namespace {

using korval::testing::TempFolder;

// Reads the realtime clock, not a monotonic one, because these values are compared with the
// modification times of mail files, which are wall-clock times too.
double WallNow() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A child process of the test, from an argument vector; ended at the end.
class Background {
 public:
  // The arguments come by value, so the char pointers gathered here point into strings that live
  // until posix_spawn has returned. args[0] is used as a path without a PATH search, so callers
  // give full paths.
  Background(std::vector<std::string> argv, const std::string& output) {
    std::vector<char*> args;
    for (auto& word : argv)
      args.push_back(word.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // File actions run in the order they were added: descriptor 1 is already the output file here,
    // so errors land in the same log that failed assertions print.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Background() { Stop(); }
  // Asks with SIGTERM and polls for up to 5 s (100 times 50 ms), leaving the loop as soon as the
  // child is reaped. SIGKILL then keeps the blocking waitpid from hanging on a child that ignores
  // SIGTERM. Setting pid_ to -1 makes a second call, such as the destructor's, do nothing.
  void Stop() {
    if (pid_ <= 0)
      return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(50ms);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The order of devices within a group matters: it sets the line in the group's lists and the
// record that WaitUntilSettled reads from the display file.
struct Device {
  uint16_t group;
  std::string address;
  std::string name;
  std::string simulated;  // the device's name in the scenario
  std::string kind = "agent";
};

// A journal record and the moment the test saw it appear.
struct Seen {
  JournalRecord record;
  // Taken after the journal read returned, so it lags the writing of the record by up to about one
  // polling interval.
  double at = 0;
};

// One row of a received mail: the UPS and the event text, with its count.
struct MailRow {
  std::string key;  // name + " | " + text
  int64_t count = 1;
};
struct Mail {
  double at = 0;  // when the server wrote it
  std::vector<MailRow> rows;
  std::string subject;
};

// Journal records and mail rows are both reduced to this one string, so a change of the format
// here has to hold for both sides of the comparison.
std::string KeyOf(const std::string& name, const std::string& text) {
  return name + " | " + text;
}

// Both text layouts: the one event of "UPS Name:"/"Description:" lines, or
// digest rows "time | group G | name | address | text (N times, a-b)".
std::vector<MailRow> RowsOf(const std::string& body) {
  std::vector<MailRow> rows;
  // Kept across lines, because the name and its description stand on separate lines; a description
  // belongs to the last name read before it.
  std::string name;
  for (const std::string& line : korval::files::SplitLines(body)) {
    if (line.rfind("UPS Name: ", 0) == 0) {
      name = line.substr(10);
    } else if (line.rfind("Description: ", 0) == 0) {
      rows.push_back({KeyOf(name, line.substr(13)), 1});
    } else {
      std::vector<std::string> parts;
      // Splits at each " | ". For the last part bar is npos, which substr takes as "to the end of
      // the line".
      for (size_t at = 0;;) {
        const size_t bar = line.find(" | ", at);
        parts.push_back(line.substr(at, bar == std::string::npos ? bar : bar - at));
        if (bar == std::string::npos)
          break;
        at = bar + 3;
      }
      // Headings and other prose are skipped here, and so is a row whose text itself contains " |
      // ", since it splits into more than five parts.
      if (parts.size() != 5 || parts[1].rfind("group ", 0) != 0)
        continue;
      std::string text = parts[4];
      int64_t count = 1;
      // Searching from the end leaves brackets of the event itself alone. "Overload (3 times,
      // a-b)" has open 8 and times 11, so the count is the one character at 10, "3", and the text
      // becomes "Overload". "stopped (killed by signal 9)" has no " times, " and stays whole with
      // count 1.
      const size_t times = text.rfind(" times, ");
      const size_t open = text.rfind(" (");
      if (times != std::string::npos && open != std::string::npos && open < times) {
        count = std::stoll(text.substr(open + 2, times - open - 2));
        text = text.substr(0, open);
      }
      rows.push_back({KeyOf(parts[2], text), count});
    }
  }
  return rows;
}

// A test calls Devices and MailSettings first, since Start launches programs that read those
// files, then WaitUntilSettled, and only then changes the devices. Two independent views are
// compared afterwards: seen_, filled by the watching thread from the journal, and Mails(), read
// afresh from the server's folder. KeyOf links the two, and wall-clock times assign both to a
// phase.
class MailIncident : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = ServiceNamespace::Unavailable(); !why.empty())
      GTEST_SKIP() << why;
    if (access("/usr/bin/python3", X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "the SMTP server needs /usr/bin/python3 with python3-aiosmtpd";
    if (access("/usr/bin/nsenter", X_OK) != 0)
      GTEST_SKIP() << "nsenter (util-linux) is missing";
    fs::create_directories(program_);
    fs::create_directories(data_);
    // The programs run from a folder of this test's own, so a search for processes by path finds
    // only this test's. KORVAL_BIN_DIR is joined without a separator and must end in a slash.
    for (const char* name : {"KORVALsvc", "KORVALcore", "Herald"})
      fs::copy_file(std::string(KORVAL_BIN_DIR) + name, program_ + name);
    for (const auto& entry : fs::directory_iterator(KORVAL_BIN_DIR))
      if (entry.path().extension() == ".txt")
        fs::copy_file(entry.path(), program_ + entry.path().filename().string());
  }
  void TearDown() override {
    // The watching thread ends first, because it reads the data folder and a std::thread still
    // joinable at destruction terminates the program. The service goes last, as the others run in
    // its network. Each step also works when nothing was started or a test has already done it, as
    // after a skip or in the full disk test.
    stopWatch_ = true;
    if (watch_.joinable())
      watch_.join();
    restarted_.reset();
    server_.reset();
    simulator_.reset();
    service_.reset();
  }

  void Devices(std::vector<Device> devices) {
    devices_ = std::move(devices);
    // A set, so that each group is listed once however many devices it has.
    std::set<uint16_t> groups;
    std::string scenario;
    for (const Device& d : devices_) {
      groups.insert(d.group);
      scenario += "device " + d.simulated + " " + d.kind + " " + d.address + "\n";
    }
    std::string list;
    for (uint16_t group : groups) {
      list += std::to_string(group) + "\r\n";
      fs::create_directories(data_ + std::to_string(group));
      std::string addresses, names;
      for (const Device& d : devices_)
        if (d.group == group) {
          addresses += d.address + "\r\n";
          names += d.name + "\r\n";
        }
      // Line n of both lists describes the same device, so the two must be written in the same
      // order.
      PutBytes(data_ + std::to_string(group) + "/IPList.txt", addresses);
      PutBytes(data_ + std::to_string(group) + "/UPSNameList.txt", names);
    }
    PutBytes(data_ + "GroupList.txt", list);
    PutBytes(base_ / "lab.scn", scenario);
  }
  void MailSettings(const std::string& extra = "") {
    // Address and port must match those StartServer passes to the server. The extra lines fall
    // under [Email], the last section, and need no header of their own.
    PutBytes(data_ + "KORVALManager.ini",
             "[Main]\r\nDefLang=English\r\n[Email]\r\nEnable=1\r\nSMTP=127.0.0.25\r\n"
             "Port=2525\r\nSender=ups@example.com\r\nSendTo=ops@example.com\r\n"
             "TableFormat=1\r\n" +
                 extra);
  }

  // The service, then the simulator and the SMTP server in its network.
  void Start(bool withServer = true, std::vector<std::string> serverOptions = {}) {
    // The service has to be up first: its process id is what nsenter uses to put the simulator and
    // the SMTP server into the same network.
    service_.emplace(program_, data_);
    ASSERT_TRUE(WaitFor([&] { return service_->Service() != 0; }, 10s));
    network_ = std::to_string(service_->Service());
    simulator_.emplace(std::vector<std::string>{"/usr/bin/nsenter", "-t", network_, "-n",
                                                std::string(KORVAL_BIN_DIR) + "upssim", "run",
                                                "--scenario", base_ / "lab.scn", "--control",
                                                base_ / "ctl.sock", "--work", base_ / "sim"},
                       base_ / "upssim.out");
    ASSERT_TRUE(WaitFor(
        [&] { return GetBytes(base_ / "upssim.out").find("upssim: ready") != std::string::npos; },
        60s))
        << GetBytes(base_ / "upssim.out");
    // Outage tests pass false and call StartServer themselves later.
    if (withServer)
      StartServer(std::move(serverOptions));
    watch_ = std::thread([this] { WatchJournal(); });
  }
  void StartServer(std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {"/usr/bin/nsenter", "-t",          network_,     "-n",
                                     "/usr/bin/python3", KORVAL_SMTP_SERVER, "--host", "127.0.0.25",
                                     "--port",           "2525",        "--out",      mails_,
                                     "--ready",          base_ / "server.ready"};
    argv.insert(argv.end(), options.begin(), options.end());
    // A ready file left by an earlier server would end the wait below at once. Replacing server_
    // also stops the earlier process before the new one is spawned, which frees the port.
    fs::remove(base_ / "server.ready");
    server_.emplace(argv, base_ / "server.log");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(base_ / "server.ready"); }, 20s))
        << GetBytes(base_ / "server.log");
  }

  // Waits until every device has answered and then been visited past the
  // kernel's quiet start (five visits; each group visits one device a second).
  void WaitUntilSettled(std::chrono::seconds limit) {
    ASSERT_TRUE(WaitFor(
        [&] {
          for (size_t i = 0; i < devices_.size(); ++i) {
            const Device& d = devices_[i];
            // The record's position is the number of earlier devices of the same group. With
            // groups of eight, the tenth device (i = 9) has one predecessor in the second group,
            // so its record is number 1 in that group's file.
            size_t index = 0;
            for (size_t j = 0; j < i; ++j)
              index += devices_[j].group == d.group;
            const std::string bytes = GetBytes(data_ + std::to_string(d.group) + "/DisData.Dat");
            // A display file of any other size counts as not ready, and the next poll reads it
            // again.
            if (bytes.size() != kDisplayFileSize)
              return false;
            std::array<uint8_t, kDeviceRecordSize> raw{};
            std::copy_n(bytes.begin() + long(index * kDeviceRecordSize), kDeviceRecordSize,
                        raw.begin());
            const DeviceRecord record = DecodeDeviceRecord(raw);
            // An input voltage of zero is taken as a device that has not answered yet.
            if (record.InputVoltage == 0 || record.LinkLost != 0)
              return false;
          }
          return true;
        },
        limit))
        << "the devices did not answer";
    std::map<uint16_t, int> perGroup;
    for (const Device& d : devices_)
      ++perGroup[d.group];
    // Only the largest group counts, because the groups are polled side by side. Sixteen devices
    // give 6 * 16 + 2 = 98 s, one visit more than the five needed; this comes on top of limit.
    int most = 0;
    for (const auto& [group, count] : perGroup)
      most = std::max(most, count);
    std::this_thread::sleep_for(std::chrono::seconds(6 * most + 2));
  }

  // Sets keys on every device, one after the other as fast as they go.
  void Change(const std::string& change, std::function<bool(const Device&)> which = {}) {
    for (const Device& d : devices_) {
      if (which && !which(d))
        continue;
      // The command goes through a shell, so a change such as "utility=ok battery=normal" arrives
      // as two arguments. Each call finishes before the next device is changed, and the first
      // failure leaves the remaining devices as they were.
      const std::string command = std::string(KORVAL_BIN_DIR) + "upssim ctl --control " +
                                  (base_ / "ctl.sock") + " " + d.simulated + " " + change +
                                  " >/dev/null 2>&1";
      ASSERT_EQ(std::system(command.c_str()), 0) << d.simulated << " " << change;
    }
  }

  void WatchJournal() {
    JournalPosition from;
    while (!stopWatch_) {
      JournalRead read = ReadJournal(data_, from, 1000);
      // One time for the whole batch. The lock is taken only for the append, so a slow journal
      // read does not hold up SeenSince.
      const double now = WallNow();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& record : read.records)
          seen_.push_back({std::move(record), now});
      }
      // Continuing from the returned position is what keeps a record from being added to seen_ on
      // every pass.
      from = read.next;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Makes the change on every device and waits for its records; the wall
  // time at which it was made.
  double Step(const std::string& change, size_t records, std::chrono::seconds limit) {
    // Taken before the change, so that records of the first devices count while later ones are
    // still being set. Tests also use it as the end of the previous phase.
    const double at = WallNow();
    Change(change);
    WaitForRecords(at, records, limit);
    return at;
  }
  // Waits until count records came since, then for a quiet spell longer than
  // DigestSeconds, so that the next burst starts after a quiet time.
  void WaitForRecords(double since, size_t count, std::chrono::seconds limit) {
    // More records than asked for also pass here; tests that need an exact number compare
    // PhaseFigures::written.
    EXPECT_TRUE(WaitFor([&] { return SeenSince(since).size() >= count; }, limit))
        << SeenSince(since).size() << " of " << count << " records";
    std::this_thread::sleep_for(12s);
  }
  std::vector<Seen> SeenSince(double since) {
    // Returns a copy, so callers can go through it without the lock while the watching thread
    // appends. The order is that of arrival, which lets CheckPhase take front and back as the
    // first and last record.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Seen> out;
    for (const Seen& s : seen_)
      if (s.at >= since)
        out.push_back(s);
    return out;
  }
  std::vector<Mail> Mails() const {
    std::vector<Mail> mails;
    // The server's files are numbered 001, 002 and so on; the first missing .eml ends the list, so
    // a gap would hide every mail after it.
    for (int n = 1;; ++n) {
      char base[16];
      std::snprintf(base, sizeof base, "%03d", n);
      struct stat st {};
      if (stat((mails_ + base + ".eml").c_str(), &st) != 0)
        break;
      Mail mail;
      mail.at = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
      mail.rows = RowsOf(GetBytes(mails_ + base + ".body"));
      for (const std::string& line : files::SplitLines(GetBytes(mails_ + base + ".meta")))
        if (line.rfind("subject: ", 0) == 0)
          mail.subject = line.substr(9);
      mails.push_back(std::move(mail));
    }
    return mails;
  }

  // The rules of the incident over the records seen from since to until (the
  // next phase's start), once the mail of the last of them had its 30 s; the
  // mails of the phase are those that came in that time.
  struct PhaseFigures {
    size_t written = 0;
    size_t mails = 0;
    double firstMail = 0;  // seconds from the first record to the first mail
  };
  PhaseFigures CheckPhase(const std::string& phase, double since, double until) {
    SCOPED_TRACE(phase);
    PhaseFigures figures;
    std::vector<Seen> records = SeenSince(since);
    // Phases are half open: a record seen exactly at until belongs to the next one.
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const Seen& s) { return s.at >= until; }),
                  records.end());
    figures.written = records.size();
    EXPECT_FALSE(records.empty()) << "the kernels recorded nothing";
    // The expectation above does not end the function, and back() on an empty vector is undefined.
    if (records.empty())
      return figures;
    // The wait runs to 31 s after the last record, one second beyond the allowed 30, however much
    // of that time has already passed.
    const double last = records.back().at;
    EXPECT_TRUE(WaitFor(
        [&] {
          for (const Seen& s : records) {
            // A record counts as told by a mail from up to an hour before it to 30 s after it. One
            // seen at 5000 is satisfied by a mail between 1400 and 5030, so a repeat of a standing
            // alarm needs no mail of its own.
            const std::string key = KeyOf(s.record.name, s.record.text);
            bool told = false;
            for (const Mail& m : Mails())
              for (const MailRow& row : m.rows)
                told = told || (row.key == key && m.at >= s.at - 3600 && m.at <= s.at + 30);
            if (!told)
              return false;
          }
          return true;
        },
        std::chrono::milliseconds(long((last + 31 - WallNow()) * 1000))))
        << "an event reached no mail within 30 s";
    // The wait only tells that something is missing; this second pass names each event that no
    // mail carried.
    for (const Seen& s : records) {
      const std::string key = KeyOf(s.record.name, s.record.text);
      bool told = false;
      for (const Mail& m : Mails())
        for (const MailRow& row : m.rows)
          told = told || (row.key == key && m.at >= s.at - 3600 && m.at <= s.at + 30);
      EXPECT_TRUE(told) << key << " seen at " << s.at;
    }
    const std::vector<Mail> mails = Mails();
    std::vector<double> times;
    for (const Mail& m : mails)
      if (m.at >= since && m.at < until)
        times.push_back(m.at);
    figures.mails = times.size();
    // It is enough to start a minute at each mail, because a fuller minute could be shifted to
    // begin at its first mail without losing any. The count relies on times being in ascending
    // order.
    for (size_t i = 0; i < times.size(); ++i) {
      const size_t inMinute =
          size_t(std::count_if(times.begin() + long(i), times.end(),
                               [&](double t) { return t < times[i] + 60; }));
      EXPECT_LE(inMinute, 10u) << "mails in the minute from " << times[i];
    }
    if (!times.empty()) {
      // Can come out slightly below zero, since the record's time is when the poll saw it. Without
      // mails the figure stays 0 and the limit is not checked.
      figures.firstMail = times.front() - records.front().at;
      EXPECT_LE(figures.firstMail, 2.0) << "the first mail of the burst";
    }
    std::printf("%s: %zu events written, %zu mails, first mail %.2f s after the first record\n",
                phase.c_str(), figures.written, figures.mails, figures.firstMail);
    RecordProperty(phase + " events", int(figures.written));
    RecordProperty(phase + " mails", int(figures.mails));
    RecordProperty(phase + " first mail ms", int(figures.firstMail * 1000));
    return figures;
  }

  // Declared first because the paths below are built from it, and members are destroyed in reverse
  // order, so the folder outlives the processes that use it.
  TempFolder base_;
  std::string program_ = base_ / "bin/";
  std::string data_ = base_ / "data/";
  std::string mails_ = base_ / "mails/";
  // The service's process id as text, set by Start; StartServer depends on it.
  std::string network_;
  std::vector<Device> devices_;
  std::optional<ServiceNamespace> service_;
  std::optional<Background> simulator_;
  std::optional<Background> server_;
  std::optional<Background> restarted_;
  // Destroyed after mutex_ and seen_, which it uses, so it has to be joined before the fixture
  // goes.
  std::thread watch_;
  std::atomic<bool> stopWatch_{false};
  // Guards seen_, which the watching thread and the test share.
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

inline std::vector<Device> Group(uint16_t group, int count, int subnet) {
  std::vector<Device> devices;
  for (int i = 1; i <= count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "G%u-UPS%02d", unsigned(group), i);
    devices.push_back({group, "127.0." + std::to_string(subnet) + "." + std::to_string(i), name,
                       "g" + std::to_string(group) + "d" + std::to_string(i)});
  }
  return devices;
}

// How often each row (name | text) came in all the mails so far.
inline std::multiset<std::string> MailedKeys(const std::vector<Mail>& mails) {
  // Counts rows, not occurrences: a digest row saying "3 times" adds its key once, so a count of 2
  // means the event was mailed in two rows.
  std::multiset<std::string> keys;
  for (const Mail& m : mails)
    for (const MailRow& row : m.rows)
      keys.insert(row.key);
  return keys;
}
}  // namespace
}  // namespace korval::service_testing
