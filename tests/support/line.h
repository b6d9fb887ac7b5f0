// The simulator's line as a test talks to it: opened as the tool opens it
// (raw, 8N1, at a standard rate, blocking reads of at least one byte; a
// failure is a test failure, and the descriptor comes back empty), and
// read for a reply within a bound.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "vandrik/modbus/frame.h"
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

// What `fd` (a line or a connection) gives until `count` bytes have come,
// it hangs up or `limit` has passed (only to stop a hang, or to wait for a
// silence), in hex.
inline std::string receive(const os::uniqueFd& fd, size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  modbus::frame got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (!(p.revents & POLLIN)) break;
    uint8_t buffer[300];
    const ssize_t n = read(fd.get(), buffer, std::min(sizeof buffer, count - got.size()));
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return modbus::hex(got);
}

}  // namespace vandrik::support
