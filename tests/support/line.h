// The simulator's line opened as the tool opens it: raw, 8N1, at a
// standard rate, blocking reads of at least one byte. A failure is a test
// failure, and the descriptor comes back empty.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "vandrik/os/fd.h"

namespace vandrik::support {

inline os::uniqueFd openLine(const std::string& path, speed_t speed) {
  os::uniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return fd;
  }
  termios t{};
  if (tcgetattr(fd.get(), &t) != 0) ADD_FAILURE() << "tcgetattr: " << std::strerror(errno);
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS | CIBAUD);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetspeed(&t, speed);
  if (tcsetattr(fd.get(), TCSANOW, &t) != 0) ADD_FAILURE() << "tcsetattr: " << std::strerror(errno);
  return fd;
}

}  // namespace vandrik::support
