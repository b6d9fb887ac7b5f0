/*
 * Finds which of descriptors 0, 1 and 2 are closed with one poll, then fills those with /dev/null.
 */
#include "standard.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>

namespace vandrik::os {

bool fillClosedStandardDescriptors() {
  pollfd standard[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  int ready;
  do {
    // POLLNVAL is reported even though no events are requested.
    ready = poll(standard, 3, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return false;
  for (const pollfd& p : standard) {
    if ((p.revents & POLLNVAL) == 0) continue;
    const int mode = p.fd == 1 ? O_RDONLY : O_RDWR;
    // Ascending order matters: with 0 and 2 closed, the first open gets 0, the next 2.
    if (open("/dev/null", mode) != p.fd) return false;
  }
  return true;
}

}  // namespace vandrik::os
