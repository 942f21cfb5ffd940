// The floor with reply and sample (korval_tick_floor --with-reply) made
// through Asio's reactor, the least a program on one io_context can pay for
// it: the same calls a second (one datagram sent and its answer received, the
// day file's sample and the display file's rewrite under the lock), waited
// for on one thread, the answer through async_receive_from as KORVALcore
// receives it and the second through a periodic timerfd that the reactor
// waits on (one read and one re-arm a tick, no timer set). tick_cpu.sh runs it
// beside the kernel to show what the event loop itself costs.
//
//   korval_tick_floor_asio FOLDER
//
// Runs until SIGTERM or SIGINT. The answering device is a child process on a
// loopback port of the system's choosing; its CPU is not counted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr size_t kDisplaySize = 5120;
constexpr size_t kPollSize = 48;

// Answers every datagram with 30 bytes after 200 us, until killed.
[[noreturn]] void Answer(int sock) {
  std::array<uint8_t, 1500> datagram{};
  datagram.fill(0x31);
  for (;;) {
    sockaddr_in from{};
    socklen_t size = sizeof from;
    if (recvfrom(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 &size) < 0)
      continue;
    usleep(200);
    sendto(sock, datagram.data(), 30, 0, reinterpret_cast<const sockaddr*>(&from), size);
  }
}

struct Floor {
  std::string folder, display, day;
  asio::io_context io{ASIO_CONCURRENCY_HINT_UNSAFE};
  asio::ip::udp::socket socket{io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0)};
  asio::ip::udp::endpoint device;
  asio::posix::stream_descriptor timer{io};
  asio::signal_set signals{io, SIGTERM, SIGINT};
  std::array<uint8_t, 1472> reply{};
  asio::ip::udp::endpoint sender;
  std::array<uint8_t, kDisplaySize> record{};
  std::array<uint8_t, kPollSize> request{};

  void Receive() {
    socket.async_receive_from(asio::buffer(reply), sender,
                              [this](const asio::error_code& error, size_t) {
                                if (error != asio::error::operation_aborted)
                                  Receive();
                              });
  }

  void Wait() {
    timer.async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& e) {
      if (e)
        return;
      uint64_t intervals = 0;
      if (read(timer.native_handle(), &intervals, sizeof intervals) == sizeof intervals)
        Tick();
      Wait();
    });
  }

  void Tick() {
    asio::error_code ignored;
    socket.send_to(asio::buffer(request), device, 0, ignored);
    struct stat info {};
    stat(folder.c_str(), &info);
    lstat(display.c_str(), &info);
    const int fd = open(display.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
    if (fd >= 0) {
      flock(fd, LOCK_EX);
      ++record[0];
      if (pwrite(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size()))
        perror("korval_tick_floor_asio: write");
      close(fd);
    }
    static constexpr char kSample[] = "12:00:00,230,230,500,25,100,25\r\n";
    const int log = open(day.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
    if (log >= 0) {
      flock(log, LOCK_EX);
      if (write(log, kSample, sizeof kSample - 1) < 0)
        perror("korval_tick_floor_asio: sample");
      close(log);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const int device = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.5.251", &at.sin_addr);
  socklen_t size = sizeof at;
  if (device < 0 || bind(device, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(device, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    perror("korval_tick_floor_asio: answering socket");
    return 1;
  }
  const pid_t answerer = fork();
  if (answerer == 0) {
    signal(SIGTERM, SIG_DFL);
    Answer(device);
  }
  close(device);

  Floor floor;
  floor.folder = argv[1];
  floor.display = floor.folder + "/DisData.Dat";
  floor.day = floor.folder + "/day.CSV";
  floor.request.fill(0x30);
  floor.device = asio::ip::udp::endpoint(asio::ip::address_v4(ntohl(at.sin_addr.s_addr)),
                                         ntohs(at.sin_port));
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  const itimerspec period{{1, 0}, {1, 0}};
  if (timer < 0 || timerfd_settime(timer, 0, &period, nullptr) != 0) {
    perror("korval_tick_floor_asio: timer");
    return 1;
  }
  floor.timer.assign(timer);
  floor.signals.async_wait([&](const asio::error_code&, int) { floor.io.stop(); });
  floor.Receive();
  floor.Wait();
  floor.io.run();
  kill(answerer, SIGKILL);
  waitpid(answerer, nullptr, 0);
  return 0;
}
