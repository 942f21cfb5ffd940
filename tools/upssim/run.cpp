// `upssim run`: wires the Simulator to the outside world on one thread with
// one io_context: a UDP socket per agent device, an snmpd child per SNMP
// device (whose packet dump feeds the request log), the control socket, the
// scenario clock and the signals.
#include "tools/upssim/run.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <system_error>

#include "tools/upssim/scenario.h"
#include "tools/upssim/simulator.h"
#include "tools/upssim/snmp_dump.h"
#include "tools/upssim/snmpd_child.h"

namespace korval::upssim {

namespace {

using asio::ip::udp;
using Local = asio::local::stream_protocol;
using SteadyClock = std::chrono::steady_clock;

// About 50 probes per child fit into this wait, one every kProbeIntervalMs.
constexpr int kReadyTimeoutMs = 10000;
constexpr int kProbeIntervalMs = 200;
constexpr int kStopGraceMs = 3000;
constexpr std::size_t kLogTailLines = 8;
constexpr std::size_t kMaxControlLine = 8192;

// The seconds and the milliseconds come from one reading of the clock, so they belong together;
// strftime has no milliseconds of its own.
std::string LocalTimeText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[40];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  // n does not count the terminator, so this writes over it: 7 ms adds ".007", and the text stays
  // well within the 40 bytes.
  std::snprintf(buffer + n, sizeof buffer - n, ".%03d", static_cast<int>(ms));
  return buffer;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Works on the text of the path: "." and ".." are folded without following symbolic links, and the
// path need not exist yet.
std::string Absolute(const std::string& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

// Owns the sockets, timers and children of one run. Its handlers capture `this` and plain
// references to AgentSocket and Child objects. Those objects are therefore held by unique_ptr and
// stay in their vectors until the Runner is destroyed; erasing one earlier would leave a pending
// handler with a dangling reference.
class Runner {
 public:
  Runner(const RunOptions& options, Scenario scenario)
      : options_(options),
        sim_(std::move(scenario)),
        signals_(io_, SIGINT, SIGTERM, SIGCHLD),
        clock_timer_(io_),
        ready_timer_(io_) {}

  // After Finish this does nothing more, since StopChildren forgets the pids it has passed on. It
  // covers the ways out that bypass Finish.
  ~Runner() { StopChildren(); }
  void SetUpTraps();
  std::uint32_t trap_id_ = 0;

  int Start();

 private:
  // The pending receive writes into buffer and sender, so the object must keep its address while
  // agents_ grows.
  struct AgentSocket {
    std::size_t device;
    std::unique_ptr<udp::socket> socket;
    std::array<std::uint8_t, 2048> buffer{};
    udp::endpoint sender;
  };

  struct Child {
    std::size_t device;
    // -1 once the process has been reaped or handed to StopProcesses, so that no signal goes to a
    // pid the system may have given to another process.
    pid_t pid = -1;
    std::unique_ptr<asio::posix::stream_descriptor> output;
    asio::streambuf output_buffer;
    SnmpdDumpReader reader;
    std::ofstream log;
    // The last few output lines that are not packet dump, quoted when snmpd ends or does not
    // answer in time.
    std::deque<std::string> tail;
    bool ready = false;
    std::unique_ptr<udp::socket> probe;
    std::unique_ptr<asio::steady_timer> probe_timer;
    std::array<std::uint8_t, 1500> probe_buffer{};
    udp::endpoint probe_sender;
  };

  class Connection;

  void Fail(const std::string& message);
  void PrepareWork();
  void OpenLog();
  void OpenControl();
  void Accept();
  void BindAgents();
  void ReceiveAgent(AgentSocket& agent);
  void StartSnmpds();
  void ReadChildOutput(Child& child);
  void Probe(Child& child);
  void CheckReady();
  void WaitSignals();
  void ChildEnded(pid_t pid, int status);
  void ScheduleClock();
  std::int64_t ScenarioMs() const;
  void StopChildren();
  void Finish(int status);
  Child* ChildOf(std::size_t device);
  std::string DeviceLabel(const DeviceState& device, int port) const;

  RunOptions options_;
  // Declared before the sockets, timers and descriptors that use it: members are destroyed in
  // reverse order, and these must go before their io_context.
  asio::io_context io_;
  Simulator sim_;
  asio::signal_set signals_;
  asio::steady_timer clock_timer_;
  asio::steady_timer ready_timer_;
  std::unique_ptr<Local::acceptor> acceptor_;
  std::vector<std::unique_ptr<AgentSocket>> agents_;
  std::vector<std::unique_ptr<Child>> children_;
  std::ofstream log_;
  // Set only when PrepareWork made a temporary folder itself; a folder named in the options is
  // kept.
  bool remove_work_ = false;
  bool ready_ = false;
  bool finished_ = false;
  int exit_status_ = 0;
  // Zero of the scenario clock. CheckReady sets it once the children have answered, so the time
  // snmpd takes to start does not count.
  SteadyClock::time_point start_;
  SnmpdPaths paths_;
};

// One client of the control socket. The handler of the pending read or write holds the shared_ptr
// that keeps the object alive; after an error no new operation is started, the last reference goes
// and the socket closes. The next read starts after the answer is written, so requests are
// answered one by one and in order.
class Runner::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Local::socket socket, Simulator& sim)
      : socket_(std::move(socket)), sim_(sim), buffer_(kMaxControlLine) {}

  void Read() {
    // The read may take in more than one line. `size` counts up to and including the first
    // newline, and what follows stays in buffer_ for the next call. The limit of buffer_ turns an
    // overlong line into an error.
    asio::async_read_until(socket_, buffer_, '\n',
                           [self = shared_from_this()](std::error_code error, std::size_t size) {
                             self->Line(error, size);
                           });
  }

 private:
  void Line(std::error_code error, std::size_t size) {
    if (error) {
      return;  // closed, or a line longer than the control protocol allows
    }
    std::string line(asio::buffers_begin(buffer_.data()),
                     asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(size));
    buffer_.consume(size);
    // Takes off "\n" as well as "\r\n", so the simulator sees the bare request.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.pop_back();
    }
    answer_.clear();
    for (const auto& answer_line : sim_.HandleControlLine(line)) {
      answer_ += answer_line + "\n";
    }
    // asio::buffer does not copy, so the text has to live in a member until the write is done.
    asio::async_write(socket_, asio::buffer(answer_),
                      [self = shared_from_this()](std::error_code write_error, std::size_t) {
                        if (!write_error) {
                          self->Read();
                        }
                      });
  }

  Local::socket socket_;
  Simulator& sim_;
  asio::streambuf buffer_;
  std::string answer_;
};

std::string Runner::DeviceLabel(const DeviceState& device, int port) const {
  return device.address + ":" + std::to_string(port) + " (device " + device.name + ")";
}

// For errors met while the event loop runs, where nothing would catch an exception; Finish then
// makes Start return 1.
void Runner::Fail(const std::string& message) {
  std::cerr << "upssim: " << message << std::endl;
  Finish(1);
}

// Settles the paths before anything is opened. The work folder and the control path are stored
// back into options_ as absolute paths, and the folder ends in "/", so later code can append file
// names directly.
void Runner::PrepareWork() {
  std::string work = options_.work;
  if (work.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/upssim.XXXXXX";
    // mkdtemp replaces the X's in place, so from here on `pattern` is the name of the new folder.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a work folder in " + pattern);
    }
    work = pattern;
    remove_work_ = true;
  } else {
    std::filesystem::create_directories(work);
  }
  work = Absolute(work);
  if (work.back() != '/') {
    work += '/';
  }
  options_.work = work;
  options_.control = Absolute(options_.control.empty() ? work + "control.sock" : options_.control);
  std::error_code error;
  paths_.self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  bool any_snmp = false;
  for (const auto& device : sim_.Devices()) {
    any_snmp = any_snmp || device.IsSnmp();
  }
  // A scenario with agent devices alone needs neither an installed snmpd nor the limits on path
  // characters below.
  if (!any_snmp) {
    return;
  }
  paths_.snmpd = FindSnmpd();
  if (paths_.snmpd.empty()) {
    throw std::runtime_error("snmpd not found (Debian package snmpd)");
  }
  for (const std::string* path : {&paths_.self, &options_.control, &options_.work}) {
    if (!IsConfigSafePath(*path)) {
      throw std::runtime_error("path \"" + *path +
                               "\" goes into snmpd.conf and may hold only letters, digits and "
                               "/ . _ - +");
    }
  }
  paths_.control = options_.control;
}

void Runner::OpenLog() {
  if (options_.log.empty()) {
    return;
  }
  log_.open(options_.log, std::ios::app);
  if (!log_) {
    throw std::runtime_error("cannot open the request log " + options_.log);
  }
  // Flushed line by line, so that someone following the file sees a request at once. Without a log
  // option no sink is set and Simulator::Log drops its lines.
  sim_.SetLogSink([this](std::string_view line) {
    log_ << LocalTimeText() << ' ' << line << '\n';
    log_.flush();
  });
}

void Runner::OpenControl() {
  // sun_path is a fixed array that must also hold the terminator. With its 108 bytes on Linux, a
  // path of 107 characters passes and one of 108 is refused.
  if (options_.control.size() >= sizeof(sockaddr_un::sun_path)) {
    throw std::runtime_error("control socket path too long: " + options_.control);
  }
  struct stat info {};
  // Binding fails if the name exists, so a socket left by an earlier run is removed first. lstat
  // does not follow links: a symbolic link counts as "not a socket" and is refused, like a regular
  // file, instead of being deleted.
  if (lstat(options_.control.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      throw std::runtime_error(options_.control + " exists and is not a socket");
    }
    unlink(options_.control.c_str());
  }
  acceptor_ = std::make_unique<Local::acceptor>(io_, Local::endpoint(options_.control));
  Accept();
}

// Takes one connection and arms itself again; an error, such as the one from closing the acceptor
// in Finish, ends the chain.
void Runner::Accept() {
  acceptor_->async_accept([this](std::error_code error, Local::socket socket) {
    if (error) {
      return;
    }
    std::make_shared<Connection>(std::move(socket), sim_)->Read();
    Accept();
  });
}

// The devices share the port and differ by address, so each gets a socket of its own. The index
// kept in AgentSocket tells the simulator which device a datagram was meant for.
void Runner::BindAgents() {
  const auto& devices = sim_.Devices();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].IsSnmp()) {
      continue;
    }
    auto agent = std::make_unique<AgentSocket>();
    agent->device = i;
    agent->socket = std::make_unique<udp::socket>(io_, udp::v4());
    std::error_code error;
    agent->socket->bind(udp::endpoint(asio::ip::make_address_v4(devices[i].address), 2601), error);
    if (error) {
      throw std::runtime_error("cannot bind " + DeviceLabel(devices[i], 2601) + ": " +
                               error.message());
    }
    // The reference outlives the push_back below, which moves the unique_ptr and not the object.
    ReceiveAgent(*agent);
    agents_.push_back(std::move(agent));
  }
}

void Runner::ReceiveAgent(AgentSocket& agent) {
  agent.socket->async_receive_from(
      asio::buffer(agent.buffer), agent.sender,
      [this, &agent](std::error_code error, std::size_t n) {
        // The receive was cancelled or the socket closed, so the loop ends here. Other errors skip
        // one datagram and keep the device listening.
        if (error == asio::error::operation_aborted) {
          return;
        }
        if (!error) {
          const std::string sender =
              agent.sender.address().to_string() + ":" + std::to_string(agent.sender.port());
          const auto reply = sim_.HandleAgentDatagram(
              agent.device, std::span<const std::uint8_t>(agent.buffer.data(), n), sender);
          if (reply) {
            // A reply that cannot be sent is dropped, as a datagram lost on the way would be;
            // throwing here would end the event loop.
            std::error_code send_error;
            agent.socket->send_to(asio::buffer(*reply), agent.sender, 0, send_error);
          }
        }
        ReceiveAgent(agent);
      });
}

// Gives each SNMP device its own folder, configuration, log file and snmpd process. The children
// then start up side by side: their output and probe answers are handled once io_.run() is
// reached.
void Runner::StartSnmpds() {
  const auto& devices = sim_.Devices();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const DeviceState& device = devices[i];
    if (!device.IsSnmp()) {
      continue;
    }
    // Bound and released at once, so that a refused port is reported here
    // with the reason instead of somewhere in snmpd's log.
    {
      udp::socket test(io_, udp::v4());
      std::error_code error;
      test.bind(udp::endpoint(asio::ip::make_address_v4(device.address), 161), error);
      if (error) {
        throw std::runtime_error("cannot bind " + DeviceLabel(device, 161) + ": " +
                                 error.message());
      }
    }
    SnmpdPaths paths = paths_;
    paths.device_dir = options_.work + device.name + "/";
    std::filesystem::create_directories(paths.device_dir);
    const std::string config_file = paths.device_dir + "snmpd.conf";
    {
      // The inner scope closes the file, and so flushes it, before snmpd is started to read it.
      std::ofstream config(config_file, std::ios::trunc);
      config << SnmpdConfig(device, paths);
      if (!config) {
        throw std::runtime_error("cannot write " + config_file);
      }
    }
    chmod(config_file.c_str(), 0600);  // it holds the community
    auto child = std::make_unique<Child>();
    child->device = i;
    child->log.open(options_.work + device.name + ".snmpd.log", std::ios::app);
    const SnmpdProcess process = StartSnmpd(config_file, paths);
    child->pid = process.pid;
    // The descriptor takes ownership of process.output and closes it when the Child is destroyed.
    child->output = std::make_unique<asio::posix::stream_descriptor>(io_, process.output);
    child->probe = std::make_unique<udp::socket>(io_, udp::v4());
    child->probe_timer = std::make_unique<asio::steady_timer>(io_);
    ReadChildOutput(*child);
    Probe(*child);
    children_.push_back(std::move(child));
  }
}

// Reads the child's output line by line and uses each line in up to three ways: for the child's
// log file, for the tail quoted in error messages, and for the dump reader, which puts packets
// together again for the request log. An error, such as the end of the output, stops the loop.
void Runner::ReadChildOutput(Child& child) {
  asio::async_read_until(*child.output, child.output_buffer, '\n',
                         [this, &child](std::error_code error, std::size_t n) {
                           if (error) {
                             return;
                           }
                           std::string line(asio::buffers_begin(child.output_buffer.data()),
                                            asio::buffers_begin(child.output_buffer.data()) +
                                                static_cast<std::ptrdiff_t>(n));
                           child.output_buffer.consume(n);
                           if (!line.empty() && line.back() == '\n') {
                             line.pop_back();
                           }
                           child.log << line << '\n';
                           child.log.flush();
                           // A dump line has ": " right after a four-digit offset: "0000: 30 29"
                           // gives 4 and is left out. A message without ": ", or with it
                           // elsewhere, is kept, so the dump cannot push snmpd's own messages out
                           // of the tail.
                           if (!line.empty() && line.find(": ") != 4) {
                             child.tail.push_back(line);
                             if (child.tail.size() > kLogTailLines) {
                               child.tail.pop_front();
                             }
                           }
                           // Feed takes the output one line at a time and yields a packet only
                           // when it has one to report, so most calls may log nothing.
                           if (auto packet = child.reader.Feed(line)) {
                             sim_.LogSnmpRequest(child.device, packet->bytes, packet->sender);
                           }
                           ReadChildOutput(child);
                         });
}

// Sends one readiness request, waits for an answer and tries again after kProbeIntervalMs until
// the child has answered or the run is over. The receive and the timer run side by side, and
// whichever completes first cancels the other.
void Runner::Probe(Child& child) {
  if (child.ready || finished_) {
    return;
  }
  const DeviceState& device = sim_.Devices()[child.device];
  const auto probe = std::make_shared<std::vector<std::uint8_t>>(ReadinessProbe(device.community));
  std::error_code error;
  // An error is ignored on purpose: snmpd may not be listening yet, and the timer brings the next
  // try.
  child.probe->send_to(asio::buffer(*probe),
                       udp::endpoint(asio::ip::make_address_v4(device.address), 161), 0, error);
  child.probe->async_receive_from(asio::buffer(child.probe_buffer), child.probe_sender,
                                  [this, &child](std::error_code receive_error, std::size_t) {
                                    if (receive_error || child.ready) {
                                      return;
                                    }
                                    child.ready = true;
                                    // The timer goes first and the socket after it; the flag set
                                    // above stops a timer handler that was already queued.
                                    child.probe_timer->cancel();
                                    child.probe->close();
                                    CheckReady();
                                  });
  child.probe_timer->expires_after(std::chrono::milliseconds(kProbeIntervalMs));
  child.probe_timer->async_wait([this, &child](std::error_code timer_error) {
    // Cancelling cannot recall a handler that is already queued, hence the second test. Without it
    // a late timer would probe again on a closed socket.
    if (!timer_error && !child.ready) {
      // Ends the old receive with an error, which its handler ignores, so that two receives do not
      // share probe_buffer.
      child.probe->cancel();
      Probe(child);
    }
  });
}

// Reached after a child's first answer and once from Start. The first call that finds no child
// waiting starts the scenario; ready_ keeps later calls from starting it again.
void Runner::CheckReady() {
  if (ready_ || finished_) {
    return;
  }
  for (const auto& child : children_) {
    if (!child->ready) {
      return;
    }
  }
  ready_ = true;
  ready_timer_.cancel();
  // Held only now: a held agent could not have answered the readiness probe.
  for (const auto& child : children_) {
    if (sim_.Devices()[child->device].silent) {
      kill(child->pid, SIGSTOP);
    }
  }
  start_ = SteadyClock::now();
  // Written after the silent devices are held and the clock has its zero, so whoever waits for
  // this line finds the initial state in force. endl flushes it through a pipe.
  std::cout << "upssim: ready" << std::endl;
  ScheduleClock();
}

// Measured on the steady clock, so setting the system time does not shift the scenario.
std::int64_t Runner::ScenarioMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start_).count();
}

// Waits for a point counted from start_, not for a span from now, so delays do not add up. If the
// tick due at 5000 is handled at 5012, the next wait ends at 6000, 988 ms later. Control requests
// apply their changes at once and queue nothing, so the armed timer need not be moved for them.
void Runner::ScheduleClock() {
  clock_timer_.expires_at(start_ + std::chrono::milliseconds(sim_.NextDueMs()));
  clock_timer_.async_wait([this](std::error_code error) {
    if (error) {
      return;
    }
    sim_.AdvanceTo(ScenarioMs());
    ScheduleClock();
  });
}

void Runner::WaitSignals() {
  signals_.async_wait([this](std::error_code error, int signal_number) {
    if (error) {
      return;
    }
    if (signal_number == SIGCHLD) {
      int status = 0;
      pid_t pid;
      // Several children that end close together may raise a single SIGCHLD, so this reaps until
      // none is left; WNOHANG keeps the loop from blocking on those still running.
      while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        ChildEnded(pid, status);
      }
      // ChildEnded may have finished the run, and then no further signal is wanted.
      if (!finished_) {
        WaitSignals();
      }
      return;
    }
    Finish(0);
  });
}

// An snmpd that ends during the run ends the whole simulation with status 1, because its device
// would be missing from then on. Pids that belong to no child are ignored.
void Runner::ChildEnded(pid_t pid, int status) {
  for (auto& child : children_) {
    if (child->pid != pid) {
      continue;
    }
    // Cleared before Fail, whose StopChildren would otherwise signal a process that has already
    // been reaped.
    child->pid = -1;
    if (finished_) {
      return;
    }
    const DeviceState& device = sim_.Devices()[child->device];
    std::string message = "snmpd for " + DeviceLabel(device, 161) + " ended";
    if (WIFEXITED(status)) {
      message += " with status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      message += " by signal " + std::to_string(WTERMSIG(status));
    }
    for (const auto& line : child->tail) {
      message += "\n  snmpd: " + line;
    }
    Fail(message);
    return;
  }
}

// Searches by device index because children_ leaves out the agent devices, so positions in the two
// lists differ. Returns null for an agent device or an snmpd not yet started.
Runner::Child* Runner::ChildOf(std::size_t device) {
  for (auto& child : children_) {
    if (child->device == device) {
      return child.get();
    }
  }
  return nullptr;
}

// Collects the pids first and hands them over in one call with one grace period. Each is cleared
// on the way, which makes a second call harmless.
void Runner::StopChildren() {
  std::vector<pid_t> pids;
  for (auto& child : children_) {
    if (child->pid > 0) {
      pids.push_back(child->pid);
      child->pid = -1;
    }
  }
  StopProcesses(pids, kStopGraceMs);
}

// The first call decides the exit status and later ones do nothing. It also works before the event
// loop has started: Start then sees finished_ and skips io_.run().
void Runner::Finish(int status) {
  if (finished_) {
    return;
  }
  finished_ = true;
  exit_status_ = status;
  StopChildren();
  // Without an acceptor the socket file was not made by this run, so whatever stands at that path
  // is left alone.
  if (acceptor_) {
    acceptor_->close();
    unlink(options_.control.c_str());
  }
  io_.stop();
}

// Each trap goes from the device's own address, as a card's would, to the sink.
void Runner::SetUpTraps() {
  // With no sink set, the simulator skips its trap work altogether.
  if (options_.trap_sink.empty())
    return;
  const std::optional<TrapSink> sink = ParseTrapSink(options_.trap_sink);
  if (!sink)
    throw std::runtime_error("--trap-sink wants a loopback address and a port (127.0.0.1:16200), not \"" +
                             options_.trap_sink + "\"");
  // These are the numbers of SNMP's version field: 0 for version 1 and 1 for 2c, which an empty
  // option gets too.
  const int version = options_.trap_version == "1" ? 0 : 1;
  const udp::endpoint to(asio::ip::make_address_v4(sink->host), sink->port);
  sim_.SetTrapSink([this, to, version](const DeviceState& device, UpsTrap trap) {
    // SNMP counts uptime in hundredths of a second: 12340 ms become 1234.
    const auto uptime = static_cast<std::uint32_t>(ScenarioMs() / 10);
    const std::vector<std::uint8_t> bytes =
        EncodeUpsTrap(version, device.community, trap, device.address, uptime, ++trap_id_, device);
    std::error_code error;
    // A socket per trap, bound to the device's address with a port chosen by the system, so the
    // receiver can tell devices apart by source address. Each step runs only if the ones before it
    // succeeded, and the first error is the one reported.
    udp::socket socket(io_);
    socket.open(udp::v4(), error);
    if (!error)
      socket.bind(udp::endpoint(asio::ip::make_address_v4(device.address), 0), error);
    if (!error)
      socket.send_to(asio::buffer(bytes), to, 0, error);
    if (error)
      std::cerr << "upssim: cannot send the trap of " << device.name << ": " << error.message()
                << std::endl;
    if (log_.is_open()) {
      log_ << LocalTimeText() << " trap " << DeviceLabel(device, 162) << " upsTrap "
           << static_cast<int>(trap) << " to " << options_.trap_sink << '\n';
      log_.flush();
    }
  });
}

// The order matters: paths come first, and the control socket is open before any snmpd starts,
// because the configuration names it for the pass helpers. An exception during set-up ends in
// status 1 without entering the event loop.
int Runner::Start() {
  try {
    PrepareWork();
    OpenLog();
    OpenControl();
    BindAgents();
    SetUpTraps();
    sim_.SetSilentSink([this](const DeviceState& device) {
      for (std::size_t i = 0; i < sim_.Devices().size(); ++i) {
        // The simulator passes a reference to its own element, so comparing addresses finds the
        // index. A stopped process keeps its port but answers nothing, which is how a silent SNMP
        // device is played.
        if (&sim_.Devices()[i] == &device) {
          if (Child* child = ChildOf(i); child != nullptr && child->pid > 0) {
            kill(child->pid, device.silent ? SIGSTOP : SIGCONT);
          }
        }
      }
    });
    WaitSignals();
    StartSnmpds();
  } catch (const std::exception& error) {
    std::cerr << "upssim: " << error.what() << std::endl;
    Finish(1);
  }
  if (!finished_) {
    ready_timer_.expires_after(std::chrono::milliseconds(kReadyTimeoutMs));
    ready_timer_.async_wait([this](std::error_code error) {
      // ready_ is tested as well, since the cancel in CheckReady may come when this handler is
      // already queued.
      if (error || ready_) {
        return;
      }
      std::string waiting;
      for (const auto& child : children_) {
        if (!child->ready) {
          waiting += " " + DeviceLabel(sim_.Devices()[child->device], 161);
          for (const auto& line : child->tail) {
            waiting += "\n  snmpd: " + line;
          }
        }
      }
      Fail("no answer from snmpd within " + std::to_string(kReadyTimeoutMs / 1000) +
           " s:" + waiting);
    });
    // With no SNMP device there is no child whose answer could trigger this, so the scenario
    // starts right here.
    CheckReady();
    io_.run();
  }
  // Finish has stopped the children by now, so none of them should still be writing into the
  // folder.
  if (remove_work_) {
    std::error_code ignored;
    std::filesystem::remove_all(options_.work, ignored);
  }
  return exit_status_;
}

}  // namespace

int Run(const RunOptions& options) {
  // Writing to a pipe whose reader has gone then returns an error instead of killing the process,
  // which would leave the snmpd children behind.
  signal(SIGPIPE, SIG_IGN);
  Scenario scenario;
  try {
    // Parsed before the Runner exists, so a faulty or unreadable scenario returns 2 with no socket
    // opened and no process started.
    scenario = ParseScenario(ReadWholeFile(options.scenario), options.scenario);
  } catch (const ScenarioError& error) {
    std::cerr << "upssim: " << error.what() << std::endl;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "upssim: " << error.what() << std::endl;
    return 2;
  }
  Runner runner(options, std::move(scenario));
  return runner.Start();
}

}  // namespace korval::upssim
