// The wire between the module and the host: how long a byte is on it, what a
// receiver at another speed makes of it, and the speed a program set on a
// pty. How a reply goes out on it is send.h's.
//
// Shared by the simulator and the interop tests' bridge, so that both carry
// bytes by one model. Pure but for `lineSpeed`, which reads a pty master.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "vandrik/modbus/frame.h"

namespace vandrik::sim {

// The time one byte takes on the wire: 10 bits (start, 8 data, stop).
std::chrono::nanoseconds characterTime(uint32_t baud);

// What a UART reading at `readAt` baud makes of bytes sent at `sentAt`
// (8N1, idle high, each byte sampled mid-bit from its start edge): the
// bytes unchanged at the same speed, garbage at any other.
modbus::frame misread(std::span<const uint8_t> bytes, uint32_t sentAt, uint32_t readAt);

// The one speed a program set on the pty, read from its master (termios2
// reports custom rates too); 0 when it cannot be read or when input and
// output differ, since a device could not follow such a line both ways.
uint32_t lineSpeed(int master);

}  // namespace vandrik::sim
