// A failed system call as an error value.
//
// Both forms take the error number from the caller, read right after the
// call that failed: anything run before the error is made (a cleanup
// close, a signal mask put back) may change errno.
#pragma once

#include <string_view>

#include "vandrik/error.h"

namespace vandrik::os {

// The text alone, first letter in lower case (the casing rule: error.h):
// "no such file or directory".
error systemError(int errnum);

// "<what>: <text>", the text as the C library writes it, as the simulator
// and the test programs report a call that failed:
// "open /dev/x: No such file or directory".
error systemError(std::string_view what, int errnum);

}  // namespace vandrik::os
