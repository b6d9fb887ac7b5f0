// An owned file descriptor: closed when its holder goes out of scope, so no
// early return leaks one.
#pragma once

#include <unistd.h>

#include <utility>

namespace vandrik::os {

struct uniqueFd {
  int fd = -1;

  uniqueFd() = default;
  explicit uniqueFd(int f) : fd(f) {}
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  uniqueFd(uniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  uniqueFd& operator=(uniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~uniqueFd() { reset(); }

  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
};

}  // namespace vandrik::os
