/*
 * Turns a timeout into a fixed end instant, and that instant back into the time remaining, so a
 * repeated wait can shrink toward the same deadline.
 */
#include "clock.h"

#include <algorithm>

namespace vandrik::os {

using clock = std::chrono::steady_clock;

deadline deadlineAfter(std::chrono::nanoseconds timeout) {
  const clock::time_point now = clock::now();
  if (timeout <= clock::duration::zero()) return now;
  // Compared before adding, since now + timeout could overflow the signed count.
  const auto room = clock::time_point::max() - now;
  if (timeout >= room) return clock::time_point::max();
  return now + std::chrono::duration_cast<clock::duration>(timeout);
}

timespec toTimespec(std::chrono::nanoseconds d) {
  d = std::max(d, std::chrono::nanoseconds::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
  // 1.5 s becomes {1, 500000000}.
  return {static_cast<time_t>(seconds.count()), static_cast<long>((d - seconds).count())};
}

timespec timeLeft(deadline end) {
  return toTimespec(std::chrono::duration_cast<std::chrono::nanoseconds>(end - clock::now()));
}

}  // namespace vandrik::os
