#include "read.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "vandrik/os/clock.h"
#include "vandrik/os/syserror.h"

namespace vandrik::os {

readResult readWithin(int fd, std::span<uint8_t> buffer, std::chrono::nanoseconds timeout) {
  const deadline end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const timespec wait = timeLeft(end);
    pollfd p{fd, POLLIN, 0};
    const int ready = ppoll(&p, 1, &wait, nullptr);
    if (ready < 0) {
      const int e = errno;
      if (e == EINTR) continue;  // resume with the same end time
      return {0, false, systemError(e), e};
    }
    if (ready == 0) return {};

    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) return {static_cast<size_t>(n), false, {}};
    if (n == 0) return {0, true, {}};
    // A non-blocking socket may find its bytes taken back: wait again.
    const int e = errno;
    if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) continue;
    return {0, false, systemError(e), e};
  }
}

}  // namespace vandrik::os
