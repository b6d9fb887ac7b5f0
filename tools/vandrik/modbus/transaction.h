// One Modbus transaction: a request out, one checked response back.
//
// `exchange` makes a plain attempt and, if that fails for any reason, one
// clear retry that first sends the parser-clear sequence. Each attempt
// (`exchangeOnce`) opens the device, flushes, writes, reads the response
// within the response timeout and closes the device on every path; it
// checks the responder's address, the length the function code implies,
// the CRC and the exception flag. What the response says is for the caller
// to check.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "vandrik/error.h"
#include "vandrik/modbus/frame.h"
#include "vandrik/modbus/serial.h"
#include "vandrik/options/options.h"

namespace vandrik::modbus {

inline constexpr std::chrono::milliseconds readTimeout{50};
inline constexpr std::chrono::milliseconds settlePause{25};

result<frame> exchange(const options::options& settings, std::span<const uint8_t> request);
result<frame> exchangeOnce(const options::options& settings, std::span<const uint8_t> request,
                           bool clear);

// Fills the whole buffer from the port, or fails once the deadline has
// passed before a read.
error readUntil(serialPort& port, std::span<uint8_t> buffer, deadline end);

// now + timeout, saturated at the clock's end: a huge timeout must wait
// long, never wrap into the past.
deadline deadlineAfter(std::chrono::nanoseconds timeout);

}  // namespace vandrik::modbus
