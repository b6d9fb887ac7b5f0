#include "output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vandrik::sim {

void say(int fd, std::string_view text) {
  constexpr int roomWait = 1000;  // ms
  size_t done = 0;
  while (done < text.size()) {
    // Blocking descriptors of someone else's: wait for room here, bounded,
    // rather than in write().
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, roomWait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || !(p.revents & POLLOUT)) return;
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace vandrik::sim
