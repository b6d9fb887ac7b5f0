#include "write.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "vandrik/os/syserror.h"

namespace vandrik::os {

namespace {

// One loop for both: `socket` picks the call that moves the bytes.
writeResult moveBefore(int fd, std::span<const uint8_t> bytes, deadline end, int wake, bool socket) {
  writeResult out;
  while (out.count < bytes.size()) {
    const uint8_t* from = bytes.data() + out.count;
    const size_t left = bytes.size() - out.count;
    const ssize_t n = socket ? ::send(fd, from, left, MSG_DONTWAIT | MSG_NOSIGNAL)
                             : ::write(fd, from, left);
    if (n > 0) {
      out.count += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      out.errnum = errno;
      out.err = systemError(out.errnum);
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

}  // namespace

bool roomNow(int fd) {
  const timespec now{0, 0};
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ppoll(&p, 1, &now, nullptr);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0 || (p.revents & POLLNVAL)) return true;
  return (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

writeResult writeBefore(int fd, std::span<const uint8_t> bytes, deadline end, int wake) {
  return moveBefore(fd, bytes, end, wake, false);
}

writeResult sendBefore(int fd, std::span<const uint8_t> bytes, deadline end, int wake) {
  return moveBefore(fd, bytes, end, wake, true);
}

}  // namespace vandrik::os
