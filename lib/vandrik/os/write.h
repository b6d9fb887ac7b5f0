// The write loop of a non-blocking descriptor: all the bytes, waiting for
// room while the output queue is full, but never past a deadline. A line
// whose far side stopped reading must not hold a program forever. The same
// for a socket, whose sends never raise SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vandrik/error.h"
#include "vandrik/os/clock.h"

namespace vandrik::os {

struct writeResult {
  size_t count = 0;    // bytes written
  error err;           // "timed out" at the deadline, or the system's error
  bool woken = false;  // the wake descriptor ended a wait for room
  int errnum = 0;      // the number of a write's own system error
};

// Writes all bytes to `fd`, which must be in non-blocking mode. While its
// queue is full it waits for room until `end` at most, then fails with the
// count so far and "timed out". When `wake` is a descriptor, a wait also
// ends as soon as that one is readable (a signalfd, say): then the result
// is `woken`, with the count so far and no error.
writeResult writeBefore(int fd, std::span<const uint8_t> bytes, deadline end, int wake = -1);

// writeBefore for a socket, blocking or not: each send is MSG_DONTWAIT and
// MSG_NOSIGNAL, so that a peer that reset the connection fails the send
// ("broken pipe", "connection reset by peer") rather than ending the
// process, whatever SIGPIPE's disposition.
writeResult sendBefore(int fd, std::span<const uint8_t> bytes, deadline end, int wake = -1);

// Whether a line written to `fd` now would not wait, as poll tells it at
// once (the descriptor's mode is left alone). A descriptor poll cannot
// watch, or that has an error or a hang-up to tell, counts as having room:
// the write then fails at once and says why.
bool roomNow(int fd);

}  // namespace vandrik::os
