// Serial device access: the operations one attempt uses on the line.
//
// A `serialPort` is owned by one attempt from open to close: it is opened
// without waiting for a carrier, locked against other programs (an
// advisory lock, which binds root too), configured raw 8N1 at the
// requested speed in one settings call (none when the line is so
// already), put back into blocking mode, taken for exclusive use unless
// another program holds it so and, where the driver has it, set to low
// latency, and its transceiver's direction set up as -rs485 asks
// (rs485.h); reads wait at most the read timeout each; closing gives back
// exactly what the open took (the driver's RS-485 mode stays on).
// The destructor closes too, so no early return leaks the descriptor.
//
// Error texts are the user's: "Serial port busy", "Permission denied",
// the lower-case system text, "Invalid serial port: ..." and
// "Port has been closed".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "vandrik/error.h"
#include "vandrik/os/clock.h"
#include "vandrik/os/io.h"
#include "vandrik/links/serial/rs485.h"

namespace vandrik::serial {

struct serialPort {
  int fd = -1;
  std::chrono::nanoseconds readTimeout{0};
  bool exclusive = false;   // this open took exclusive use, so its close gives it back
  bool lowLatency = false;  // this open turned the driver's low latency on: the close turns it off
  int64_t baud = 0;         // the rate asked for: a character's time when RTS is switched
  directionSetup direction; // what the open did about the transceiver's direction

  serialPort() = default;
  serialPort(const serialPort&) = delete;
  serialPort& operator=(const serialPort&) = delete;
  serialPort(serialPort&& other) noexcept;
  serialPort& operator=(serialPort&& other) noexcept;
  ~serialPort();
};

using os::ioResult;

result<serialPort> openSerialPort(const std::string& path, int64_t baud,
                                  rs485Mode rs485 = rs485Mode::off);
void setPortReadTimeout(serialPort& port, std::chrono::nanoseconds timeout);
error flushPortInput(serialPort& port);
// Writes all bytes, waiting for room in the output queue until `end` at
// most; then fails with the count taken so far and "timed out", and
// discards the output the line has not sent.
ioResult writePort(serialPort& port, std::span<const uint8_t> bytes, os::deadline end);
ioResult readPort(serialPort& port, std::span<uint8_t> buffer);
// Around each frame written: RTS to send before, and back to receive once
// the frame has left the line, by `end` at most. Nothing in modes where the
// tool does not switch RTS.
rtsSwitch beginSend(serialPort& port);
rtsSwitch endSend(serialPort& port, os::deadline end);

// The settings the line holds now, as the driver reports them: the output
// speed and the character format ("8N1"). For the trace only: it costs
// two calls that an attempt otherwise does without.
struct lineSettings {
  int64_t baud = 0;
  std::string format;
};
result<lineSettings> readPortSettings(const serialPort& port);
error closePort(serialPort& port);

// The two ways an open finds the line held by another program, both
// "Serial port busy" to the user: another open took exclusive use
// (TIOCEXCL: our open is refused), or holds the advisory lock. They are
// told apart for a run that waits for the line (-wait) and traces what
// held it.
error lineInExclusiveUse();
error lineLocked();

}  // namespace vandrik::serial
