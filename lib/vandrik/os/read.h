// The bounded read of a line, whatever kind: wait at most a timeout for
// bytes, then take what is there. A line that is silent must not hold a
// program, and a read never waits past its own bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vandrik/error.h"

namespace vandrik::os {

struct readResult {
  size_t count = 0;    // bytes read; 0 when the wait ran out
  bool ended = false;  // the far side has closed: a read of 0 bytes
  error err;           // the system's error
  int errnum = 0;      // its number, for a caller that tells some apart
};

// Waits at most `timeout` for `fd` to be readable (through interrupting
// signals, with the same end), then reads what is there, never more than
// the buffer holds. Each kind of line names an end of its own.
readResult readWithin(int fd, std::span<uint8_t> buffer, std::chrono::nanoseconds timeout);

}  // namespace vandrik::os
