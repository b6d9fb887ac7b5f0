/* The bench programs' line: the device opened raw 8N1 at a standard rate,
 * as plainly as a program can, its stale input dropped; and the one
 * exchange they make on it. */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

/* The rate's constant, or B0 for one the bench does not use. */
static speed_t speedOf(long baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}

/* The open descriptor (non-blocking), or -1. */
static int openRawLine(const char* path, speed_t speed) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return close(fd), -1;
  cfmakeraw(&t);
  t.c_cflag |= CREAD | CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetospeed(&t, speed);
  cfsetispeed(&t, speed);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return close(fd), -1;
  tcflush(fd, TCIFLUSH);
  return fd;
}

/* Read coils 0-3 of unit 1: the request written, then poll-bounded reads
 * of the 6-byte reply (20 of 50 ms at most). The bytes that came, or -1
 * when the write failed. */
static ssize_t readCoilsExchange(int fd, unsigned char reply[6]) {
  static const unsigned char request[8] = {0x01, 0x01, 0x00, 0x00, 0x00, 0x04, 0x3D, 0xC9};
  if (write(fd, request, sizeof request) != (ssize_t)sizeof request) return -1;
  size_t got = 0;
  for (int reads = 0; got < 6 && reads < 20; ++reads) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = read(fd, reply + got, 6 - got);
    if (n > 0) got += (size_t)n;
  }
  return (ssize_t)got;
}
