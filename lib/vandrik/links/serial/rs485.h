// The RS-485 transceiver's direction: who switches it between sending and
// receiving, and how.
//
//   off           the adapter switches by itself (most USB-RS485 sticks);
//                 nothing is done
//   kernel        the driver's own RS-485 mode, with the polarity and delays
//                 the system configured for the port: switched on where it
//                 is off, its other flags kept, and left on at the close (a
//                 port wired to a transceiver works only so, and the PL011
//                 forgets its polarity when the mode is switched off)
//   rts           the tool asserts RTS while it sends and releases it after
//   rts-inverted  the tool releases RTS while it sends and asserts it after;
//                 the line is set without HUPCL (serial.h), so the close
//                 leaves RTS asserted and the transceiver listening
//
// The kernel's polarity flags mean opposite register states on different
// drivers, so `rts` and `rts-inverted` are defined by what the tool does
// with RTS (as TIOCMBIS asserts it), not by those flags.
//
// After a frame, RTS goes back once the transmitter is empty: when the
// driver reports it (TIOCSERGETLSR), else once the output queue has drained
// and one more character time has passed (also when a driver that answers
// never reports it within two character times of the drain).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "vandrik/error.h"
#include "vandrik/links/turn.h"
#include "vandrik/os/clock.h"

namespace vandrik::serial {

enum class rs485Mode { off, kernel, rts, rtsInverted };

// The mode's word: "off", "kernel", "rts", "rts-inverted".
std::string_view rs485Name(rs485Mode mode);
// The mode a word names; false for any other word.
bool parseRS485Mode(std::string_view word, rs485Mode& mode);

// The line cannot switch the transceiver the way asked: the driver has no
// RS-485 mode, or the line no modem control. No attempt can succeed, so
// none is retried. Wrapped in the open's error; find them with `is`.
const error& noRS485Mode();
const error& noModemControl();

// What an open did about the direction, for the trace.
struct directionSetup {
  rs485Mode mode = rs485Mode::off;
  uint32_t found = 0;        // kernel: the mode's flags as the open found them
  uint32_t holds = 0;        // kernel: the flags the driver holds afterwards
  bool switchedOn = false;   // kernel: this open switched the mode on
};

// At the open, before anything is written: the driver's mode switched on,
// or RTS put to receive. "-rs485 MODE: ..." on failure.
result<directionSetup> setUpDirection(int fd, rs485Mode mode);

using links::emptyBy;
using links::rtsSwitch;

// RTS to send, before a frame is written (none in the other modes).
rtsSwitch rtsToSend(int fd, rs485Mode mode);
// RTS back to receive once the frame has left the transmitter, waiting
// until `end` at most; at `end`, "transmitter not empty: timed out", and
// RTS goes back all the same.
rtsSwitch rtsToReceive(int fd, rs485Mode mode, int64_t baud, os::deadline end);

// The time one character takes on the line (start, 8 data, stop).
std::chrono::nanoseconds characterTime(int64_t baud);

// The release's waiting rule, pure. `sinceDrained` is the time since the
// output queue was seen empty (negative: not yet); true when RTS may go.
struct emptyCheck {
  bool lsrAnswered = false;  // the driver answers TIOCSERGETLSR
  bool temt = false;         // ... and reports the transmitter empty
  std::chrono::nanoseconds sinceDrained{-1};
};
bool transmitterDone(const emptyCheck& c, std::chrono::nanoseconds character, emptyBy& how);

}  // namespace vandrik::serial
