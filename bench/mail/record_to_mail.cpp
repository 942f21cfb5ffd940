// The time from a record appended to the event journal to the mail that a
// local SMTP server (aiosmtpd) accepted for it: the real KORVALsvc, started
// as systemd starts it, notices the append, hands the digest over and starts
// the real Herald, which mails it. Everything runs in mount, PID and network
// namespaces of its own, so no other service or server is touched.
//
//   bench_record_to_mail [--events N]     (as root; default 20 events)
//
// Each event (another UPS each time, so that none is a repeat) waits for the
// mail of the one before, with DigestSeconds 0 so that the digest pause does
// not stand between them; the time of a mail is that of the server's file. Prints each time, the median and the largest;
// exit status 0 when the median is at most 1 s.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/clock.h"
#include "common/formats/event_journal.h"
#include "common/model/event_codes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t Spawn(std::vector<std::string> argv, const std::string& output) {
  std::vector<char*> args;
  for (auto& word : argv)
    args.push_back(word.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The pid of a live process whose executable is path, 0 when none.
pid_t ProcessOf(const std::string& path) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::error_code linkError;
    if (fs::read_symlink(entry.path() / "exe", linkError).string() == path)
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return 0;
}

double Seconds(const struct timespec& t) {
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double Now() {
  struct timespec t {};
  clock_gettime(CLOCK_REALTIME, &t);
  return Seconds(t);
}

}  // namespace

int main(int argc, char** argv) {
  int events = 20;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--events")
      events = std::max(1, std::atoi(argv[++i]));
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench_record_to_mail: needs root for its namespaces\n");
    return 2;
  }
  char pattern[] = "/tmp/korval-record-to-mail-XXXXXX";
  const std::string base = std::string(mkdtemp(pattern)) + "/";
  const std::string program = base + "bin/";
  const std::string data = base + "data/";
  const std::string mails = base + "mails/";
  fs::create_directories(program);
  fs::create_directories(data);
  for (const char* name : {"KORVALsvc", "Herald"})
    fs::copy_file(std::string(KORVAL_BIN_DIR) + name, program + name);
  std::ofstream(data + "KORVALManager.ini")
      << "[Main]\r\nDefLang=English\r\n[Email]\r\nEnable=1\r\nSMTP=127.0.0.25\r\nPort=2525\r\n"
         "Sender=ups@example.com\r\nSendTo=ops@example.com\r\nTableFormat=1\r\n"
         "DigestSeconds=0\r\n";

  const std::string script =
      "set -e; mount -t tmpfs tmpfs /var/lib; mkdir /var/lib/KORVALdesk;"
      " mount --bind \"$1\" /var/lib/KORVALdesk; ip link set lo up;"
      " INVOCATION_ID=0123456789abcdef0123456789abcdef \"$2\" & set +e;"
      " while :; do wait; sleep 0.1; done";
  const pid_t space = Spawn({"/usr/bin/unshare", "--mount", "--pid", "--net", "--fork",
                             "--mount-proc", "--kill-child", "/bin/sh", "-c", script, "sh", data,
                             program + "KORVALsvc"},
                            base + "namespace.log");
  int status = 1;
  pid_t server = -1;
  do {
    pid_t service = 0;
    if (!WaitFor([&] { return (service = ProcessOf(program + "KORVALsvc")) != 0; }, 10s)) {
      std::fprintf(stderr, "KORVALsvc did not start\n");
      break;
    }
    server = Spawn({"/usr/bin/nsenter", "-t", std::to_string(service), "-n", "/usr/bin/python3",
                    KORVAL_SMTP_SERVER, "--host", "127.0.0.25", "--port", "2525", "--out", mails,
                    "--ready", base + "server.ready"},
                   base + "server.log");
    // The service takes up the journal on its third tick.
    if (!WaitFor([&] { return fs::exists(base + "server.ready") && fs::exists(data + "MailState.json"); },
                 20s)) {
      std::fprintf(stderr, "the SMTP server or the service's mail did not come up\n");
      break;
    }
    std::vector<double> times;
    for (int n = 1; n <= events; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "%03d.eml", n);
      const korval::JournalRecord record = korval::MakeJournalRecord(
          korval::SystemClock().Now(), 7001, n, "127.0.3." + std::to_string(n),
          "Bench UPS " + std::to_string(n), korval::kEventOnBattery, "UPS running on battery");
      const double appended = Now();
      if (!korval::AppendJournalRecord(data, record)) {
        std::fprintf(stderr, "cannot append to the journal\n");
        break;
      }
      struct stat st {};
      if (!WaitFor([&] { return stat((mails + name).c_str(), &st) == 0; }, 20s)) {
        std::fprintf(stderr, "event %d: no mail within 20 s\n", n);
        break;
      }
      times.push_back(Seconds(st.st_mtim) - appended);
      std::printf("event %2d: %4.0f ms\n", n, times.back() * 1000);
      std::this_thread::sleep_for(300ms);
    }
    if (times.size() != size_t(events))
      break;
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const double median = (sorted[(events - 1) / 2] + sorted[events / 2]) / 2;
    std::printf("record to mail: median %.0f ms, largest %.0f ms over %d events (limit 1000 ms)\n",
                median * 1000, sorted.back() * 1000, events);
    status = median <= 1.0 ? 0 : 1;
  } while (false);
  if (server > 0) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  }
  if (space > 0) {
    kill(space, SIGKILL);
    waitpid(space, nullptr, 0);
  }
  fs::remove_all(base);
  return status;
}
