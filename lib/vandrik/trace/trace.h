// The frame trace: what happens on the line, one line on standard error
// per event, written as it happens.
//
// What it is for. A technician whose module does not answer, or answers
// wrongly, sees the opens with the settings the line really took, every
// frame written, every chunk of bytes read with how long after its frame
// it came, the timeouts with what had arrived by then, the closes, and the
// pauses of the run.
//
// What state it owns. The run's `tracer` (when it started, where the lines
// go, how many were dropped) is made once, by the entry; a run with
// -trace hands a pointer to it to what it traces (the tool's session, the
// gateway's line), and a null pointer is no trace: `emit` then returns at
// once, and nothing is read back, formatted or written.
//
// A line never waits: it is written only when the descriptor takes it at
// once (a reader that stopped reading must not hold up an exchange or a
// restore), else dropped and counted; the next line that is written says
// first how many were dropped. The one exception is the count a failed run
// tells last, just before its error line: it waits for room as the error
// line does, when nothing is left to hold up. The time `emit` takes is returned, so that
// a caller waiting for a response can leave it out of the timeout.
//
// The line: "trace", the time since the run started in milliseconds
// (right-aligned in 10 columns, 3 decimals), then the event. Bytes are
// lowercase hex, two digits a byte, no separators, as in the error
// messages. The "after" times of reads and timeouts count from the moment
// the frame they answer (the request or the Diustou query) was written.
//
//   trace      0.183 ms open /dev/ttyUSB0 9600 baud 8N1
//   trace      0.241 ms write request 0101000000043dc9
//   trace      4.930 ms read 01010105 after 4.689 ms
//   trace      5.112 ms read 5188 after 4.871 ms
//   trace      5.160 ms close /dev/ttyUSB0
//
// On a line that switches its transceiver or echoes (-rs485, -echo):
//
//   trace      0.190 ms rs485 kernel flags 0x2 -> 0x3: left on after the close
//   trace      0.201 ms rs485 rts: rts off (receive)
//   trace      0.230 ms rts on (send)
//   trace      1.301 ms write request 0101000000043dc9
//   trace      1.309 ms rts off (receive): transmitter empty 1.052 ms after the write
//   trace      1.350 ms echo 0101000000043dc9 after 0.012 ms
//
// Over a network (-port tcp:// or rtu+tcp://), each attempt connects and
// closes; Modbus TCP frames show their header:
//
//   trace      0.102 ms resolve localhost: 127.0.0.1:502 [::1]:502
//   trace      0.230 ms connect 127.0.0.1:502 from port 40312
//   trace      0.251 ms write request 000100000006010100000004
//   trace      0.540 ms read 000100000004010101 after 0.289 ms
//   trace      0.561 ms read 05 after 0.310 ms
//   trace      0.580 ms close tcp://localhost
//
// scan tells the response timeout it gives each address:
//
//   trace      0.012 ms scan timeout 39ms per address: 17.5 characters at 9600 baud + 20ms
//
// and, waiting at an address, what it heard there and passed over: a
// late reply of another unit, a reply of a function not asked, and bytes
// that make no frame (the rest of a reply cut short, noise):
//
//   trace     39.870 ms refused 11010105954b: a reply from unit 17, not 18
//   trace     40.012 ms refused 12030200003d87: function 0x03, not asked
//   trace     40.120 ms refused 3 bytes of no reply: 05954b
//
// A run with -wait whose attempt found the line held shows its first try,
// then, in place of the tries after it, how long it waited and what held
// it: before the open that got the line, or before the error when the
// wait ran out.
//
//   trace      0.160 ms open /dev/ttyUSB0 failed: Serial port busy
//   trace     84.722 ms wait 84.510 ms for the line (held: lock)
//   trace     84.790 ms open /dev/ttyUSB0 9600 baud 8N1
//
// What the caller must do. Build events from what is at hand (they only
// view their bytes and texts) and pass them to `emit` at once.
// `traceLine` is the pure half, for tests.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vandrik/error.h"
#include "vandrik/os/clock.h"
#include "vandrik/links/serial/rs485.h"

namespace vandrik::modbus {

struct tracer {
  os::deadline start{};    // when the run started
  int fd = STDERR_FILENO;  // where the lines go
  uint64_t dropped = 0;    // lines fd had no room for, not yet told
  // Set: lines are kept here instead of written, for a try at a held line
  // that may yet be dropped (releaseKept writes them).
  std::string* kept = nullptr;
};

// The device is open with these settings, read back from the line; when
// they could not be read back, the ones asked for and the reason.
struct openEvent {
  std::string_view device;
  int64_t baud = 0;
  std::string_view format;  // "8N1"
  error unread;             // set: the settings are the ones asked for
};
struct openFailure {
  std::string_view device;
  error err;
};
// A frame written: `what` names it ("request", "parser-clear sequence",
// "Diustou query"). With an error, only `count` bytes were taken.
struct writeEvent {
  std::string_view what;
  std::span<const uint8_t> bytes;
  size_t count = 0;
  error err;
};
// Bytes read, `sent` being when the frame they answer was written.
struct readEvent {
  std::span<const uint8_t> bytes;
  os::deadline sent{};
};
// The wait for a frame of `want` bytes ended with `arrived` of it.
struct timeoutEvent {
  std::span<const uint8_t> arrived;
  size_t want = 0;
  os::deadline sent{};
};
struct readFailure {
  error err;
  os::deadline sent{};
};
struct closeEvent {
  std::string_view device;
  error err;
};
// A pause of the run: "settle", "hold", "step".
struct pauseEvent {
  std::string_view what;
  std::chrono::nanoseconds length{0};
};
// probe starts on a rate.
struct rateEvent {
  int64_t baud = 0;
};
// scan's response timeout for each address: given with -timeout, or the
// default, derived from the rate (`baud`) or fixed for a network port.
struct scanTimeoutEvent {
  std::chrono::nanoseconds timeout{0};
  bool given = false;   // -timeout
  int64_t baud = 0;     // the rate the default was derived from; 0: a network port
};
// What the open did about the transceiver's direction (-rs485).
struct directionEvent {
  serial::directionSetup setup;
};
// RTS switched by the tool around a frame.
struct rtsEvent {
  links::rtsSwitch change;
};
// The echo of a frame read back (-echo): all of it, or what arrived of
// `want` bytes by the deadline; `sent` being when the frame was written.
struct echoEvent {
  std::span<const uint8_t> bytes;
  size_t want = 0;
  os::deadline sent{};
};
// A network port's host resolved (once per run): its addresses, as
// "127.0.0.1:502 [::1]:502"; or why it did not resolve.
struct resolveEvent {
  std::string_view host;
  std::string_view addresses;
  error err;
};
// A connection made (the peer's address and this end's port), or an
// address that did not take it.
struct connectEvent {
  std::string_view peer;
  uint16_t localPort = 0;
  error err;
};
// An attempt that found the line held waited (-wait) this long: until the
// line was free, or `gaveUp` when the wait ran out first. `heldBy` is
// what held it the last time it was tried: "lock", "exclusive use",
// "connection refused", "connection reset".
struct waitEvent {
  std::string_view heldBy;
  std::chrono::nanoseconds waited{0};
  bool gaveUp = false;
};
// scan: what was heard while waiting for the reply of `unit` and passed
// over: a whole frame with a good CRC that is not that reply (another
// unit's, or one of a function not asked), or `count` bytes that make no
// frame, of which `bytes` holds the first (a flood's are not all shown).
struct refusedEvent {
  std::span<const uint8_t> bytes;
  size_t count = 0;
  bool frame = false;
  uint8_t unit = 0;
};
// Lines that found no room, told before the next line that does.
struct droppedEvent {
  uint64_t lines = 0;
};

using traceEvent = std::variant<openEvent, openFailure, writeEvent, readEvent, timeoutEvent,
                                readFailure, closeEvent, pauseEvent, rateEvent, droppedEvent,
                                directionEvent, rtsEvent, echoEvent, resolveEvent, connectEvent,
                                scanTimeoutEvent, waitEvent, refusedEvent>;

// The whole line for an event that happened at `now`, line feed included.
std::string traceLine(const traceEvent& event, os::deadline start, os::deadline now);

// Writes the event's line now, in one write, when there is a tracer and its
// descriptor takes the line without waiting; else counts it as dropped.
// Failures are ignored: a trace nobody can read must not change the run.
// Returns the time it took (zero without a tracer).
std::chrono::nanoseconds emit(tracer* t, const traceEvent& event);

// Ends the keeping of lines (tracer::kept) and writes what was kept, as
// emit writes a line.
void releaseKept(tracer& t);

// Writes the text in one write if the descriptor takes it now, else
// nothing (false): the trace's own write, for anything on standard error
// that must never hold up the line (scan's progress).
bool writeWithoutWaiting(int fd, std::string_view text);

// Tells the lines dropped since the last line written, if there are any
// and the descriptor takes the line without waiting: for the end of a run,
// when no line follows.
void tellDropped(tracer& t);

// The same for a run that failed, just before its error line, and waiting
// for room as that line does: where the error line gets through, so does
// the count of the lines lost before it.
void tellDroppedBeforeError(tracer& t);

}  // namespace vandrik::modbus
