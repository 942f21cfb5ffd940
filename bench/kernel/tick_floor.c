/* The floor of a steady kernel tick: the system calls a tick cannot do
 * without, and nothing else. Once a second, on a timerfd: wait for the
 * timer, send one poll-sized datagram, look at the group folder and the
 * display file, and rewrite the display file under the suite's lock (open,
 * flock, pwrite of the 5120 bytes, close), as the kernel does, since the other
 * programs take a display file that is not rewritten for 5 s as a dead kernel.
 * tick_cpu.sh runs it beside a real KORVALcore and compares the CPU of both.
 *
 *   korval_tick_floor FOLDER [TICKS]
 *
 * FOLDER gets its own "DisData.Dat" (beside the kernel's group folders, on
 * the same file system). The datagram goes to a loopback address where
 * nothing listens. Runs TICKS ticks (default: until SIGTERM or SIGINT). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

enum { kDisplaySize = 5120, kPollSize = 48 };

static volatile sig_atomic_t stop;

static void Stop(int signal_number) {
  (void)signal_number;
  stop = 1;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s FOLDER [TICKS]\n", argv[0]);
    return 2;
  }
  const char* folder = argv[1];
  long ticks = argc == 3 ? strtol(argv[2], NULL, 10) : -1;
  char display[4096];
  snprintf(display, sizeof display, "%s/DisData.Dat", folder);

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

  struct sockaddr_in nowhere;
  memset(&nowhere, 0, sizeof nowhere);
  nowhere.sin_family = AF_INET;
  nowhere.sin_port = htons(9);
  inet_pton(AF_INET, "127.0.5.253", &nowhere.sin_addr);

  static uint8_t record[kDisplaySize];
  uint8_t poll[kPollSize];
  memset(poll, 0x30, sizeof poll);

  for (long tick = 0; !stop && tick != ticks; ++tick) {
    uint64_t expirations;
    if (read(timer, &expirations, sizeof expirations) < 0) {
      if (errno == EINTR)
        continue;
      perror("korval_tick_floor: timer");
      return 1;
    }
    sendto(sock, poll, sizeof poll, 0, (const struct sockaddr*)&nowhere, sizeof nowhere);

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
  }
  return 0;
}
