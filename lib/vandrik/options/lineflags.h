// The checks of the line's flags that the tool and the gateway share, with
// their texts: -baud, -timeout and -rs485, and the two that a network port
// refuses.
#pragma once

#include <chrono>
#include <cstdint>

#include "vandrik/error.h"
#include "vandrik/options/values.h"

namespace vandrik::options {

// Bounds, inclusive.
inline constexpr int64_t minBaud = 1200;
inline constexpr int64_t maxBaud = 115200;
inline constexpr duration maxTimeout = std::chrono::seconds(10);

// "-baud must be between 1200 and 115200" unless it is.
error checkBaud(int64_t baud);
// "-timeout must be greater than zero and at most 10s" unless it is.
error checkTimeout(duration timeout);
// "-rs485 must be off, kernel, rts or rts-inverted": a word that is none.
error unknownRS485Mode();
// A network port decides rate and transceiver itself.
error baudOnNetworkPort();
error rs485OnNetworkPort();

}  // namespace vandrik::options
