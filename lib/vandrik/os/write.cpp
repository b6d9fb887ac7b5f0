#include "write.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "vandrik/os/syserror.h"

namespace vandrik::os {

writeResult writeBefore(int fd, std::span<const uint8_t> bytes, deadline end, int wake) {
  writeResult out;
  while (out.count < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + out.count, bytes.size() - out.count);
    if (n > 0) {
      out.count += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      out.err = systemError(errno);
      return out;
    }
    // The queue is full: wait for room, but not past the deadline. poll()
    // skips an entry whose descriptor is negative: no wake, no entry.
    if (std::chrono::steady_clock::now() >= end) {
      out.err = newError("timed out");
      return out;
    }
    const timespec wait = timeLeft(end);
    pollfd p[] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    const int ready = ppoll(p, 2, &wait, nullptr);
    if (ready < 0 && errno != EINTR) {
      out.err = systemError(errno);
      return out;
    }
    if (ready > 0 && (p[1].revents & POLLIN)) {
      out.woken = true;
      return out;
    }
  }
  return out;
}

}  // namespace vandrik::os
