// The upssim program as a peer: started for real on 127.0.2.x with its snmpd
// children, spoken to with raw UDP datagrams and with net-snmp's own clients,
// and stopped by signal. Needs root for port 161.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using korval::testing::GetBytes;

// Checks the condition every 10 ms and before the deadline, so it is evaluated at least once even
// with a limit of zero. The steady clock keeps the limit right when the wall clock is changed.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Signal 0 delivers nothing and only checks that the process can be signalled. A process that has
// ended but was not yet reaped by its parent still counts as alive.
bool Alive(pid_t pid) {
  return kill(pid, 0) == 0;
}

// A status of -1 means that there is no exit code: the pipe could not be made, or the program died
// from a signal.
struct Captured {
  int status = -1;
  std::string out;
};

// Runs a program to its end and returns its exit status and stdout.
Captured Capture(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) {
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    // Stderr is dropped, so that out holds nothing but the program's stdout.
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);
    close(fds[0]);
    std::vector<char*> argv;
    for (const auto& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    // The argument array for execvp must end with a null pointer.
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and buffered output that the
    // child copied from the test program; 127 is the shell's code for a command that was not
    // found.
    _exit(127);
  }
  // The parent must give up its own write end, or the read loop below would never see the end of
  // the stream.
  close(fds[1]);
  Captured result;
  char buffer[4096];
  ssize_t n;
  // The pipe is emptied before waitpid. Waiting first could hang for good, because a child that
  // fills the pipe blocks until somebody reads.
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Returns the bare value, without its OID. One second and no retries bound the cost of asking a
// silent device. Any failing exit becomes "(no answer)", so that text covers an error reply, such
// as for an object that does not exist, as well as silence.
std::string SnmpGet(const std::string& address, const std::string& oid,
                    const std::string& community = "public") {
  const auto r =
      Capture({"snmpget", "-v1", "-c", community, "-Oqvn", "-t", "1", "-r", "0", address, oid});
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return r.status == 0 ? out : "(no answer)";
}

// Returns the exit status of snmpset, which is 0 only when the agent took the value. The community
// is always "public", so a device with another one needs its own command line.
int SnmpSet(const std::string& address, const std::string& oid, const std::string& type,
            const std::string& value) {
  return Capture(
             {"snmpset", "-v1", "-c", "public", "-t", "1", "-r", "0", address, oid, type, value})
      .status;
}

// Sends from one loopback socket and reports who answered. The socket is never connected, so a
// reply from an unexpected address is received as well and the test can compare the sender.
class UdpClient {
 public:
  UdpClient() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  ~UdpClient() { close(fd_); }

  void Send(const std::string& address, int port, const std::vector<std::uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // The next datagram and who sent it, or nullopt after `wait`.
  std::optional<std::pair<std::vector<std::uint8_t>, std::string>> Receive(
      std::chrono::milliseconds wait = 2s) {
    // The wait is split into seconds and microseconds: 300 ms gives 0 and 300000. A wait of zero
    // would switch the timeout off and block until a datagram comes.
    timeval tv{};
    tv.tv_sec = wait.count() / 1000;
    tv.tv_usec = (wait.count() % 1000) * 1000;
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> buffer(2048);
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &from_size);
    // A timeout and any other receive error both end here. An empty datagram does not: it gives n
    // = 0 and is returned as a reply without bytes.
    if (n < 0) {
      return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return std::make_pair(buffer, std::string(text) + ":" + std::to_string(ntohs(from.sin_port)));
  }

 private:
  int fd_ = -1;
};

// Takes characters as bytes one to one. A literal passed here ends at its first zero character, so
// it cannot carry a zero byte.
std::vector<std::uint8_t> Text(std::string_view text) {
  return {text.begin(), text.end()};
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char buffer[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02x", b);
    text += buffer;
  }
  return text;
}

// One upssim run in its own folder; always stopped, also when a test fails.
class Upssim {
 public:
  // The temporary stream is closed at the end of the statement, so the scenario is completely
  // written before Start can run the program.
  explicit Upssim(const std::string& scenario) { std::ofstream(dir_ / "s.scn") << scenario; }

  ~Upssim() { Stop(SIGKILL); }

  // Returns at once, without knowing whether the program came up; StartReady or Wait must follow.
  // Output goes to files rather than pipes, so the program cannot block on a full pipe and the
  // tests can read it at any time.
  void Start() {
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open((dir_ / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open((dir_ / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      const std::string scenario = (dir_ / "s.scn").string();
      const std::string log = (dir_ / "requests.log").string();
      const std::string work = (dir_ / "work").string();
      execl(UPSSIM_PROGRAM, UPSSIM_PROGRAM, "run", "--scenario", scenario.c_str(), "--log",
            log.c_str(), "--control", Control().c_str(), "--work", work.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  // Starts and waits for "upssim: ready"; false if it ended or took too long.
  bool StartReady() {
    // The wait also stops when the program ends, so a failed start does not use up the full 10 s;
    // the second Ended() turns that case into false. Stdout must equal the ready line exactly.
    Start();
    return WaitUntil([this] { return Out() == "upssim: ready\n" || Ended(); }) && !Ended();
  }

  // Waits for the program to end; its exit status, or nullopt if it does not.
  std::optional<int> Wait(std::chrono::milliseconds limit = 10s) {
    // Also works after Stop, because Ended keeps the exit status once the process has been reaped.
    if (!WaitUntil([this] { return Ended(); }, limit)) {
      return std::nullopt;
    }
    return status_;
  }

  void Stop(int signal_number) {
    // The check of pid_ matters beyond saving work: kill with -1 would signal every process that
    // the test may signal, and the tests run as root.
    if (pid_ > 0 && !Ended()) {
      kill(pid_, signal_number);
      WaitUntil([this] { return Ended(); }, 5s);
      if (!Ended()) {
        // A program that ignores the signal for 5 s is killed and reaped here. This path does not
        // set status_, so after a first run Wait returns -1 and a stop that had to be forced is
        // not taken for a normal exit 0.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
  }

  // Uses the same program as its own control client, pointed at this run's socket, so parallel
  // runs in other folders are not touched.
  Captured Ctl(const std::vector<std::string>& words) const {
    std::vector<std::string> args = {UPSSIM_PROGRAM, "ctl", "--control", Control()};
    args.insert(args.end(), words.begin(), words.end());
    return Capture(args);
  }

  std::string Out() const { return GetBytes(dir_ / "out.txt"); }
  std::string Err() const { return GetBytes(dir_ / "err.txt"); }
  std::string Log() const { return GetBytes(dir_ / "requests.log"); }
  std::string Control() const { return (dir_ / "control.sock").string(); }
  const fs::path& Dir() const { return dir_; }

  // The log is written by another process, and commands get no reply to wait for, so the text is
  // given up to 3 s to appear.
  bool LogHas(const std::string& text) const {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, 3s);
  }

 private:
  // Asks without blocking. A process can be reaped only once, so its status is saved and pid_
  // cleared on the spot; later calls return true from the first check. Death by a signal is stored
  // as in a shell, so SIGKILL gives 128 + 9 = 137. A program never started counts as ended.
  bool Ended() {
    if (pid_ <= 0) {
      return true;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return true;
    }
    return false;
  }

  korval::testing::TempFolder temp_;
  // Members are initialised in the order of their declaration, so temp_ has to stay above dir_.
  fs::path dir_ = temp_.path();
  pid_t pid_ = -1;
  int status_ = -1;
};

const std::vector<std::uint8_t> kAgentPoll = {'Q', 'V', 'T', 'G', 0x01, 'E', 'N', 'D'};

TEST(UpssimAgent, AnswersThePollFromItsOwnAddressAndActsOnCommands) {
  // Real time passes between start and poll, so the recharge time is made huge to keep charge and
  // run time at the values set here.
  Upssim sim(
      "device ups1 agent 127.0.2.10\n"
      "set ups1 input_voltage=231 load=42 charge=87 runtime=1234 recharge_time=1000000\n");
  ASSERT_TRUE(sim.StartReady()) << sim.Err();
  UdpClient client;
  client.Send("127.0.2.10", 2601, kAgentPoll);
  const auto reply = client.Receive();
  ASSERT_TRUE(reply);
  // The device must answer from its own address, not from whichever loopback address the system
  // would choose.
  EXPECT_EQ(reply->second, "127.0.2.10:2601");
  EXPECT_EQ(Hex(reply->first),
            "5156545201"
            "00e7"
            "00e6"
            "04d2"
            "2a"
            "57"
            "32"
            "32"
            "19"
            "000000"
            "000000"
            "000000"
            "0000"
            "454e44");

  // The literal is split after \x02 because a hex escape takes every hex digit that follows, and
  // the E of END is one.
  client.Send("127.0.2.10", 2601,
              Text("QVTG\x02"
                   "END"));
  EXPECT_FALSE(client.Receive(300ms)) << "an unknown datagram gets no reply";

  client.Send("127.0.2.10", 2601,
              Text("QVTS\x01"
                   "END"));
  EXPECT_TRUE(sim.LogHas(" ups1 agent 127.0.0.1:"));
  // Waiting for this line also makes sure that the command has arrived before the control client
  // asks for the state.
  EXPECT_TRUE(sim.LogHas(" command QVTS 01 5156545301454e44"));
  const auto shown = sim.Ctl({"ups1", "show"});
  EXPECT_EQ(shown.status, 0);
  // The line breaks on both sides make this match a whole line, not the end or start of a longer
  // key or value.
  EXPECT_THAT(shown.out, ::testing::HasSubstr("\ntest=general\n"));
  client.Send("127.0.2.10", 2601, kAgentPoll);
  const auto testing_reply = client.Receive();
  ASSERT_TRUE(testing_reply);
  EXPECT_EQ(testing_reply->first[24], 1) << "the self-test shows in the condition flag";

  EXPECT_EQ(sim.Ctl({"ups1", "silent=1"}).status, 0);
  client.Send("127.0.2.10", 2601, kAgentPoll);
  EXPECT_FALSE(client.Receive(300ms)) << "a silent device answers nothing";
}

TEST(UpssimSnmp, RealAgentsServeTheStateAndTakeSetRequests) {
  Upssim sim(
      "device card1 vantrox 127.0.2.20 name=\"Lab UPS vantrox\"\n"
      "device card2 sagent 127.0.2.21 community=sim2pub\n"
      "set card2 ent8.2.2=2288 ent9.1.5=1\n"
      "device card0 vantrox 127.0.2.22 silent=1\n");
  ASSERT_TRUE(sim.StartReady()) << sim.Err();
  EXPECT_EQ(SnmpGet("127.0.2.20", "1.3.6.1.2.1.1.5.0"), "\"Lab UPS vantrox\"");
  EXPECT_EQ(SnmpGet("127.0.2.21", "1.3.6.1.2.1.1.5.0", "sim2pub"), "\"UPS S Agent\"");
  EXPECT_EQ(SnmpGet("127.0.2.21", "1.3.6.1.2.1.1.5.0"), "(no answer)") << "wrong community";
  EXPECT_EQ(SnmpGet("127.0.2.20", "1.3.6.1.2.1.33.1.3.3.1.3.1"), "230");
  EXPECT_EQ(SnmpGet("127.0.2.20", "1.3.6.1.2.1.33.1.4.2.0"), "500");
  EXPECT_EQ(SnmpGet("127.0.2.21", "1.3.6.1.4.1.935.1.1.1.8.2.2.0", "sim2pub"), "2288");
  EXPECT_EQ(SnmpGet("127.0.2.21", "1.3.6.1.4.1.935.1.1.1.9.1.5.0", "sim2pub"), "1");
  EXPECT_EQ(SnmpGet("127.0.2.20", "1.3.6.1.4.1.935.1.1.1.8.2.2.0"), "(no answer)")
      << "a vantrox card has no enterprise objects";

  // Writes an OID as the value: the general systems test of the standard UPS MIB. The agent must
  // then report 5, in progress, as the test result.
  EXPECT_EQ(SnmpSet("127.0.2.20", "1.3.6.1.2.1.33.1.7.1.0", "o", "1.3.6.1.2.1.33.1.7.7.3"), 0);
  EXPECT_EQ(SnmpGet("127.0.2.20", "1.3.6.1.2.1.33.1.7.3.0"), "5") << "test in progress";
  EXPECT_TRUE(sim.LogHas(" card1 snmp 127."));
  EXPECT_TRUE(sim.LogHas(" set 1.3.6.1.2.1.33.1.7.1.0=1.3.6.1.2.1.33.1.7.7.3\n"));
  EXPECT_NE(SnmpSet("127.0.2.20", "1.3.6.1.2.1.33.1.2.4.0", "i", "5"), 0) << "read-only";

  // Called directly because SnmpSet always sends "public", which this card does not accept.
  EXPECT_EQ(Capture({"snmpset", "-v1", "-c", "sim2pub", "-t", "1", "-r", "0", "127.0.2.21",
                     "1.3.6.1.4.1.935.1.1.1.6.2.9.0", "i", "2"})
                .status,
            0);
  EXPECT_EQ(SnmpGet("127.0.2.21", "1.3.6.1.2.1.33.1.4.4.1.2.1", "sim2pub"), "0") << "output off";

  EXPECT_EQ(sim.Ctl({"card1", "utility=fail", "charge=80"}).status, 0);
  EXPECT_EQ(SnmpGet("127.0.2.20", "1.3.6.1.2.1.33.1.4.1.0"), "5");
  EXPECT_EQ(SnmpGet("127.0.2.20", "1.3.6.1.2.1.33.1.2.4.0"), "80");

  // Silence must not reset anything: after it ends, the card still reports source 5, battery, from
  // the utility failure above.
  EXPECT_EQ(sim.Ctl({"card1", "silent=1"}).status, 0);
  EXPECT_EQ(SnmpGet("127.0.2.20", "1.3.6.1.2.1.33.1.4.1.0"), "(no answer)");
  EXPECT_EQ(sim.Ctl({"card1", "silent=0"}).status, 0);
  EXPECT_EQ(SnmpGet("127.0.2.20", "1.3.6.1.2.1.33.1.4.1.0"), "5");

  EXPECT_EQ(SnmpGet("127.0.2.22", "1.3.6.1.2.1.1.5.0"), "(no answer)") << "silent from the start";
  EXPECT_EQ(sim.Ctl({"card0", "silent=0"}).status, 0);
  EXPECT_EQ(SnmpGet("127.0.2.22", "1.3.6.1.2.1.1.5.0"), "\"UPS vantrox\"");

  // The control client must fail with status 1 both for an unknown device and for an unknown key.
  EXPECT_EQ(sim.Ctl({"card9", "show"}).status, 1);
  EXPECT_EQ(sim.Ctl({"card1", "voltage=3"}).status, 1);
}

// BER of one element with the shortest length form, as the kernel's templates use.
std::vector<std::uint8_t> Tlv(std::uint8_t tag, const std::vector<std::uint8_t>& content) {
  std::vector<std::uint8_t> out = {tag};
  const std::size_t n = content.size();
  // Lengths up to 127 take one byte. From 128 a first byte tells how many length bytes follow: 200
  // becomes 81 C8 and 300 becomes 82 01 2C. Two bytes are the most, so content must stay below
  // 65536 bytes.
  if (n < 128) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 256) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Builds the message from the inside out, because each Tlv needs its finished content to know the
// length. Every OID is paired with a NULL value (05 00), as the agent fills in the values.
std::vector<std::uint8_t> GetRequest(const std::vector<std::vector<std::uint8_t>>& oids) {
  std::vector<std::uint8_t> bindings;
  for (const auto& oid : oids) {
    auto binding = Tlv(0x06, oid);
    binding.insert(binding.end(), {0x05, 0x00});
    const auto seq = Tlv(0x30, binding);
    bindings.insert(bindings.end(), seq.begin(), seq.end());
  }
  // Three integers of one byte each: request-id 4, error-status 0, error-index 1. The one-byte
  // request-id comes back in the reply, and the fixed offsets checked below depend on its size.
  std::vector<std::uint8_t> pdu = {0x02, 0x01, 0x04, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01};
  const auto list = Tlv(0x30, bindings);
  pdu.insert(pdu.end(), list.begin(), list.end());
  std::vector<std::uint8_t> message = {0x02, 0x01, 0x00, 0x04, 0x06, 'p', 'u', 'b', 'l', 'i', 'c'};
  const auto get = Tlv(0xA0, pdu);
  message.insert(message.end(), get.begin(), get.end());
  return Tlv(0x30, message);
}

// The prefix is 1.3.6.1.2.1.33.1, where 0x2B packs the first two numbers as 1 * 40 + 3. Numbers in
// the tail must be below 128, as each is written as a single byte.
std::vector<std::uint8_t> Ups(std::initializer_list<std::uint8_t> tail) {
  std::vector<std::uint8_t> oid = {0x2B, 0x06, 0x01, 0x02, 0x01, 0x21, 0x01};
  oid.insert(oid.end(), tail);
  return oid;
}

// 0x87 0x27 is the one number 935 in base 128: 7 * 128 + 39, with the top bit marking that another
// byte follows.
std::vector<std::uint8_t> Enterprise(std::uint8_t group, std::uint8_t sub, std::uint8_t k) {
  return {0x2B, 0x06, 0x01, 0x04, 0x01, 0x87, 0x27, 0x01, 0x01, 0x01, group, sub, k, 0x00};
}

// The objects of the kernel's full polls A (A1..A12) and B (A1..A11, B12..B23).
std::vector<std::vector<std::uint8_t>> FullPoll(bool enterprise) {
  // Eleven objects are common to both polls. Poll A adds one and has 12; poll B adds another one
  // and eleven enterprise objects and has 23.
  std::vector<std::vector<std::uint8_t>> oids = {
      Ups({1, 2, 0}),       Ups({2, 4, 0}), Ups({2, 7, 0}), Ups({3, 3, 1, 2, 1}),
      Ups({3, 3, 1, 3, 1}), Ups({4, 1, 0}), Ups({4, 2, 0}), Ups({4, 4, 1, 2, 1}),
      Ups({4, 4, 1, 5, 1}), Ups({6, 1, 0}), Ups({9, 1, 0})};
  if (!enterprise) {
    oids.push_back(Ups({2, 1, 0}));
    return oids;
  }
  oids.push_back(Ups({2, 3, 0}));
  for (std::uint8_t k = 1; k <= 11; ++k) {
    oids.push_back(Enterprise(9, 1, k));
  }
  return oids;
}

// A complete reply in the outer-length forms that the kernel accepts.
bool KernelTakesFullReply(const std::vector<std::uint8_t>& r) {
  // The size check comes first, so the header bytes read below exist. The length must then match
  // the datagram exactly: 82 01 F0 announces 496 bytes and needs 496 + 4 = 500 in all.
  if (r.size() <= 200 || r.size() > 511 || r[0] != 0x30) {
    return false;
  }
  return (r[1] == 0x81 && r.size() == r[2] + 3u) ||
         (r[1] == 0x82 && r.size() == r[2] * 256u + r[3] + 4u);
}

TEST(UpssimSnmp, RepliesToTheKernelsPollsFitItsReceiveBuffer) {
  Upssim sim(
      "device card3 sagent 127.0.2.30 model=\"ABCDEFGHIJKLMNOP\"\n"
      // every value at the far end of its range, so each takes its most bytes
      "set card3 load=255 alarms=255 input_voltage=1000 output_voltage=1000 runtime=65535\n"
      "set card3 input_frequency=100.0 output_frequency=100.0 nominal_voltage=1000\n"
      "set card3 ent9.1.1=32767 ent9.1.2=32767 ent9.1.3=32767 ent9.1.4=32767 ent9.1.5=32767\n"
      "set card3 ent9.1.6=32767 ent9.1.7=32767 ent9.1.8=32767 ent9.1.9=32767 ent9.1.10=32767\n"
      "set card3 ent9.1.11=32767 recharge_time=1000000\n"
      "device card4 vantrox 127.0.2.31 name=\"Hall S Agent!\"\n");
  ASSERT_TRUE(sim.StartReady()) << sim.Err();
  UdpClient client;
  const auto probe = GetRequest({{0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00}});
  ASSERT_EQ(probe.size(), 40u);  // the kernel's probe, but request-id of one byte
  client.Send("127.0.2.30", 161, probe);
  const auto name = client.Receive();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->second, "127.0.2.30:161");
  // A reply with one binding ends with its value, so the end of the datagram is the end of the
  // system name.
  EXPECT_THAT(std::string(name->first.begin(), name->first.end()), ::testing::EndsWith("S Agent"));
  client.Send("127.0.2.31", 161, probe);
  const auto odd_name = client.Receive();
  ASSERT_TRUE(odd_name);
  EXPECT_THAT(std::string(odd_name->first.begin(), odd_name->first.end()),
              ::testing::EndsWith("S Agent!"));

  const auto poll_b = GetRequest(FullPoll(true));
  ASSERT_EQ(poll_b.size(), 452u);
  client.Send("127.0.2.30", 161, poll_b);
  const auto reply_b = client.Receive();
  ASSERT_TRUE(reply_b);
  EXPECT_TRUE(KernelTakesFullReply(reply_b->first))
      << reply_b->first.size() << " bytes: " << Hex(reply_b->first);
  // Bytes before the error status: outer header 4, version 3, community 8, PDU header 4,
  // request-id 3, together 22.
  EXPECT_EQ(Hex({reply_b->first.begin() + 22, reply_b->first.begin() + 25}), "020100")
      << "error-status noError: every object exists";

  const auto poll_a = GetRequest(FullPoll(false));
  ASSERT_EQ(poll_a.size(), 229u);
  client.Send("127.0.2.31", 161, poll_a);
  const auto reply_a = client.Receive();
  ASSERT_TRUE(reply_a);
  EXPECT_TRUE(KernelTakesFullReply(reply_a->first)) << Hex(reply_a->first);
  // This reply is short enough for 3-byte headers, so the two headers save one byte each and the
  // error status starts at 20.
  EXPECT_EQ(Hex({reply_a->first.begin() + 20, reply_a->first.begin() + 23}), "020100");
  EXPECT_TRUE(sim.LogHas(" card4 snmp 127.0.0.1:"));
  EXPECT_TRUE(sim.LogHas(" get 12 1.3.6.1.2.1.33.1.1.2.0 1.3.6.1.2.1.33.1.2.4.0 "));
}

TEST(UpssimProgram, RefusesAScenarioWithAnErrorNamingItsLine) {
  Upssim sim("device ups1 agent 127.0.2.40\n\nat 10s ups1 utility=gone\n");
  sim.Start();
  EXPECT_EQ(sim.Wait(), 2);
  EXPECT_THAT(sim.Err(), ::testing::StartsWith("upssim: " + (sim.Dir() / "s.scn").string() +
                                               ":3: key \"utility\" expects ok or fail"));
  EXPECT_EQ(sim.Out(), "");
}

TEST(UpssimProgram, EndsWithTheAddressAndPortWhenItCannotBind) {
  struct Case {
    const char* scenario;
    const char* address;
    int port;
  };
  const Case cases[] = {
      {"device ups1 agent 127.0.2.41\n", "127.0.2.41", 2601},
      {"device card1 vantrox 127.0.2.42\n", "127.0.2.42", 161},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(c.port));
    inet_pton(AF_INET, c.address, &at.sin_addr);
    // The port must really be taken before the program starts; otherwise it would come up normally
    // and the test would prove nothing. The blocker is closed only after the program has ended.
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    Upssim sim(c.scenario);
    sim.Start();
    EXPECT_EQ(sim.Wait(), 1);
    close(blocker);
    EXPECT_THAT(sim.Err(), ::testing::HasSubstr("cannot bind " + std::string(c.address) + ":" +
                                                std::to_string(c.port)));
    EXPECT_EQ(sim.Out(), "");
  }
}

// The pids of the snmpd children and of their pass_persist helpers.
std::vector<pid_t> SnmpProcesses(const Upssim& sim) {
  std::vector<pid_t> pids;
  for (const char* device : {"card5", "card6"}) {
    // The -1 stays in place when the pid file cannot be opened, and the caller's check for pid > 0
    // then fails.
    std::ifstream(sim.Dir() / "work" / device / "snmpd.pid") >> pids.emplace_back(-1);
  }
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // Another test's process may end meanwhile: it is none of these.
    const std::string cmdline = korval::testing::GetProcBytes(entry.path() / "cmdline");
    // Arguments in a cmdline file are separated by zero bytes. Including this run's control path
    // keeps out helpers that belong to another run.
    if (cmdline.find(std::string("pass") + '\0' + "--control" + '\0' + sim.Control()) !=
        std::string::npos) {
      // Only a folder whose command line matched gets here, so other names in /proc never reach
      // stoi.
      pids.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return pids;
}

TEST(UpssimProgram, SignalsStopItTogetherWithItsSnmpdChildren) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    Upssim sim(
        "device card5 vantrox 127.0.2.45\n"
        "device card6 sagent 127.0.2.46\n"
        "device ups7 agent 127.0.2.47\n");
    ASSERT_TRUE(sim.StartReady()) << sim.Err();
    const auto pids = SnmpProcesses(sim);
    ASSERT_EQ(pids.size(), 4u) << "two snmpd, and the helpers that the readiness probe started";
    for (pid_t pid : pids) {
      // The sign is checked first, because kill with -1 addresses all processes and would make a
      // missing pid look alive.
      EXPECT_TRUE(pid > 0 && Alive(pid)) << pid;
    }
    // A held agent must not keep the stop waiting.
    EXPECT_EQ(sim.Ctl({"card6", "silent=1"}).status, 0);
    sim.Stop(signal_number);
    // Stop has already reaped the program, so this reads the saved status. 0 means that it handled
    // the signal itself; dying from SIGTERM would give 143.
    EXPECT_EQ(sim.Wait(1s), 0) << sim.Err();
    for (pid_t pid : pids) {
      // These are not children of the test, so it cannot wait for them with waitpid and has to
      // watch their pids vanish.
      EXPECT_TRUE(WaitUntil([pid] { return !Alive(pid); }, 3s)) << pid << " still running";
    }
    EXPECT_FALSE(fs::exists(sim.Control()));
  }
}

}  // namespace
