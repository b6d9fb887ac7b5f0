// The outcome of one read or write on a line, whatever kind of line.
#pragma once

#include <cstddef>

#include "vandrik/error.h"

namespace vandrik::os {

struct ioResult {
  size_t count = 0;  // bytes moved
  error err;         // what stopped it, if anything
};

}  // namespace vandrik::os
