// Time for waits: deadlines on the monotonic clock, and the timespec that
// ppoll() and friends take.
#pragma once

#include <chrono>
#include <ctime>

namespace vandrik::os {

// An instant on the monotonic clock: wall-clock changes neither shorten
// nor stretch a wait.
using deadline = std::chrono::steady_clock::time_point;

// now + timeout, saturated at the clock's end: a huge timeout must wait
// long, never wrap into the past. A timeout of zero or less is now.
deadline deadlineAfter(std::chrono::nanoseconds timeout);

// The duration as a timespec; a negative one is zero.
timespec toTimespec(std::chrono::nanoseconds d);

// What is left until `end`, never negative.
timespec timeLeft(deadline end);

}  // namespace vandrik::os
