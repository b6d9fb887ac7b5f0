// Cuts the received byte stream into what an RTU module acts on.
//
// A request is complete at the length its function code implies, as the
// header tells it: 8 bytes for the requests the module supports (and for
// any code it does not know), the length of the others so that it can
// refuse them with an exception rather than misframe what follows (write
// multiple coils carries a byte count, report server ID has no data). Bytes
// that start a frame and then fall silent for longer than
// `silenceLimit` are garbage: `endOfSilence` hands them out as a partial. The
// parser-clear sequence (CR LF four times) is recognised where a frame would
// start and never taken as one; leading CR LF pairs that do not make up the
// whole sequence are handed out as a partial. Pure: no clock, no I/O; the
// caller measures the silence.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "vandrik/modbus/frame.h"

namespace vandrik::sim {

inline constexpr size_t requestLength = 8;

// The length of the request whose first bytes are `head`, or 0 while the
// header is too short to tell.
size_t requestLengthOf(std::span<const uint8_t> head);

struct framer {
  modbus::frame pending;
  bool inFrame = false;  // false: pending is a prefix of the parser-clear sequence
};

enum class rxKind { frame, clear, partial };

struct rxEvent {
  rxKind kind;
  modbus::frame bytes;
};

std::vector<rxEvent> feed(framer& f, std::span<const uint8_t> bytes);

// The line went quiet: whatever is pending is a partial (none if nothing is).
std::vector<rxEvent> endOfSilence(framer& f);

// How long a pause must last to end a frame: 3.5 character times of 10 bits,
// but at least 2 ms, since the pty and the scheduler jitter by about that much.
std::chrono::nanoseconds silenceLimit(uint32_t baud);

}  // namespace vandrik::sim
