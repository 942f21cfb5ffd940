/* The floor of a steady kernel tick: the system calls a tick cannot do
 * without, and nothing else. Once a second, on a timerfd: wait for the
 * timer, send one poll-sized datagram, look at the group folder and the
 * display file, and rewrite the display file under the suite's lock (open,
 * flock, pwrite of the 5120 bytes, close), as the kernel does, since the other
 * programs take a display file that is not rewritten for 5 s as a dead kernel.
 * tick_cpu.sh runs it beside a real KORVALcore and compares the CPU of both.
 *
 *   korval_tick_floor [--with-reply] FOLDER [TICKS]
 *
 * FOLDER gets its own "DisData.Dat" (beside the kernel's group folders, on
 * the same file system). The datagram goes to a loopback address where
 * nothing listens. Runs TICKS ticks (default: until SIGTERM or SIGINT).
 *
 * --with-reply adds the two things a kernel's tick with a logging device
 * cannot do without either, to show the least such a tick costs: the
 * datagram goes to a child process that answers it with 30 bytes a little
 * later, which the floor waits for (a second wake-up a second) and receives,
 * and a 31-byte sample is appended to FOLDER/day.CSV under the lock (open,
 * flock, write, close). The child's CPU is its own, not counted with the
 * floor's. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kDisplaySize = 5120, kPollSize = 48 };

static volatile sig_atomic_t stop;

static void Stop(int signal_number) {
  (void)signal_number;
  stop = 1;
}

/* Answers every datagram on sock with 30 bytes after 200 us, until killed. */
static void Answer(int sock) {
  uint8_t datagram[1500];
  memset(datagram, 0x31, sizeof datagram);
  for (;;) {
    struct sockaddr_in from;
    socklen_t size = sizeof from;
    if (recvfrom(sock, datagram, sizeof datagram, 0, (struct sockaddr*)&from, &size) < 0)
      continue;
    usleep(200);
    sendto(sock, datagram, 30, 0, (const struct sockaddr*)&from, size);
  }
}

int main(int argc, char** argv) {
  int withReply = argc > 1 && strcmp(argv[1], "--with-reply") == 0;
  argc -= withReply;
  argv += withReply;
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s [--with-reply] FOLDER [TICKS]\n", argv[0]);
    return 2;
  }
  const char* folder = argv[1];
  long ticks = argc == 3 ? strtol(argv[2], NULL, 10) : -1;
  char display[4096];
  char day[4096];
  snprintf(display, sizeof display, "%s/DisData.Dat", folder);
  snprintf(day, sizeof day, "%s/day.CSV", folder);

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = Stop;
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);

  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (timer < 0 || sock < 0) {
    perror("korval_tick_floor");
    return 1;
  }
  struct itimerspec period = {{1, 0}, {1, 0}};
  timerfd_settime(timer, 0, &period, NULL);

  struct sockaddr_in target;
  memset(&target, 0, sizeof target);
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  inet_pton(AF_INET, "127.0.5.253", &target.sin_addr);
  pid_t answerer = -1;
  if (withReply) {
    /* The answering device: a loopback port of the system's choosing. */
    int device = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in at;
    memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.5.252", &at.sin_addr);
    socklen_t size = sizeof at;
    if (device < 0 || bind(device, (const struct sockaddr*)&at, sizeof at) != 0 ||
        getsockname(device, (struct sockaddr*)&target, &size) != 0) {
      perror("korval_tick_floor: answering socket");
      return 1;
    }
    answerer = fork();
    if (answerer == 0) {
      signal(SIGTERM, SIG_DFL);
      Answer(device);
    }
    close(device);
  }

  static uint8_t record[kDisplaySize];
  uint8_t request[kPollSize];
  memset(request, 0x30, sizeof request);

  for (long tick = 0; !stop && tick != ticks; ++tick) {
    uint64_t expirations;
    if (read(timer, &expirations, sizeof expirations) < 0) {
      if (errno == EINTR)
        continue;
      perror("korval_tick_floor: timer");
      return 1;
    }
    sendto(sock, request, sizeof request, 0, (const struct sockaddr*)&target, sizeof target);

    struct stat info;
    stat(folder, &info);
    lstat(display, &info);
    int fd = open(display, O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) {
      perror("korval_tick_floor: display file");
      return 1;
    }
    flock(fd, LOCK_EX);
    record[0] = (uint8_t)tick;
    if (pwrite(fd, record, sizeof record, 0) != (ssize_t)sizeof record)
      perror("korval_tick_floor: write");
    close(fd);

    if (withReply) {
      static const char sample[] = "12:00:00,230,230,500,25,100,25\r\n";
      int log = open(day, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
      if (log >= 0) {
        flock(log, LOCK_EX);
        if (write(log, sample, sizeof sample - 1) < 0)
          perror("korval_tick_floor: sample");
        close(log);
      }
      struct pollfd ready = {sock, POLLIN, 0};
      uint8_t reply[1500];
      if (poll(&ready, 1, 900) > 0)
        recv(sock, reply, sizeof reply, MSG_DONTWAIT);
    }
  }
  if (answerer > 0) {
    kill(answerer, SIGKILL);
    waitpid(answerer, NULL, 0);
  }
  return 0;
}
