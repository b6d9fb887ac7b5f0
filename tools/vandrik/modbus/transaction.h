// One Modbus transaction: a request out, one checked response back.
//
// `exchange` makes a plain attempt and, if that fails for any reason, one
// clear retry that first sends the parser-clear sequence. Each attempt
// (`exchangeOnce`) opens the device, flushes, writes, reads the response
// within the response timeout and closes the device on every path; it
// checks the responder's address, the length the function code implies,
// the CRC and the exception flag, with the two pure checks below. What the
// response says is for the caller to check.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vandrik/error.h"
#include "vandrik/modbus/frame.h"
#include "vandrik/modbus/serial.h"
#include "vandrik/options/options.h"
#include "vandrik/os/clock.h"

namespace vandrik::modbus {

inline constexpr std::chrono::milliseconds readTimeout{50};
inline constexpr std::chrono::milliseconds settlePause{25};

result<frame> exchange(const options::options& settings, std::span<const uint8_t> request);
result<frame> exchangeOnce(const options::options& settings, std::span<const uint8_t> request,
                           bool clear);

// The first three bytes of a response: the responder's address, then the
// function code. Yields the length of the whole frame that the header
// implies (5 for an exception, 5 + byte count for read coils, 8 for write
// coil), or "response address %d, want %d" / "unexpected Modbus function".
result<size_t> checkResponseHeader(std::span<const uint8_t, 3> header, uint64_t address);

// The whole frame, as long as its header said: the CRC, then the exception
// flag.
error checkResponseFrame(std::span<const uint8_t> response);

// The steps every exchange with the module begins with, shared with the
// Diustou address query: open at the rate ("open %s: %w"), the 50 ms read
// timeout, a flush of stale input. The port closes with its owner.
result<serialPort> openAttempt(const std::string& path, int64_t baud);

// One write of a whole frame before writeEnd, or "<what>: wrote %d/%d: %w".
error writeFrame(serialPort& port, std::span<const uint8_t> bytes, os::deadline writeEnd,
                 std::string_view what);

// The parser-clear sequence, the settle pause, and a second flush so that
// nothing the module said to the sequence is taken for a reply.
error clearParser(serialPort& port, os::deadline writeEnd);

// Fills the whole buffer from the port, or fails once the deadline has
// passed before a read.
error readUntil(serialPort& port, std::span<uint8_t> buffer, os::deadline end);

}  // namespace vandrik::modbus
