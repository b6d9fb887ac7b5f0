/* The bench programs' line: the device opened raw 8N1 at a standard rate,
 * as plainly as a program can, its stale input dropped. */
#pragma once

#include <fcntl.h>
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
