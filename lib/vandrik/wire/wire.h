// A frame's bytes over a link, traced: the transceiver turned around a
// write, the bounded reads of a reply, the echo read back, and the trace
// lines of an open. What the tool's transaction and the gateway's line
// both do on the line, in one place; how a failure is worded beyond this,
// and what it means, is theirs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vandrik/error.h"
#include "vandrik/links/link.h"
#include "vandrik/os/clock.h"
#include "vandrik/trace/trace.h"

namespace vandrik::modbus {

// Each read waits at most this long, so that a deadline is looked at often.
inline constexpr std::chrono::milliseconds readStep{50};

// A frame written, the transceiver turned to send before it and back
// after it where the link does that.
struct frameSent {
  os::deadline at{};  // when the frame had left: a reply's time counts from here
  size_t count = 0;   // bytes the link took
  error toSend;       // turning to send failed: nothing was written
  error write;        // the write's failure, or "short write"
  error back;         // turning back to receive failed, after the write
};

// Writes the whole frame before writeEnd, traced as `name` ("request",
// ...). RTS goes back at once, on every path. The trace's time moves
// writeEnd on: the writes' bound is the far side's time.
frameSent sendFrame(link& port, std::span<const uint8_t> bytes, os::deadline& writeEnd,
                    tracer* trace, std::string_view name);

// Fills the frame from byte `count` on (the bytes before it are there
// already), or fails once the deadline has passed before a read: "timeout
// after reading N/M bytes" (a timeout), or the read's error (the link's
// kind: io or network). `count` ends as the bytes the frame holds. Reads
// and the timeout are traced against `sent`; the timeout with all of the
// frame that arrived. The trace's time does not count against `end`.
error readFrame(link& port, std::span<uint8_t> frame, size_t& count, os::deadline end,
                tracer* trace, os::deadline sent);

// One of readFrame's reads: at most `into`'s size, waiting no longer than
// the read's step or what is left before `end`: the bytes read (none when
// nothing came), or the read's error as readFrame tells it. The read is
// traced, and its trace's time moves `end` on. Whether the deadline has
// passed is the caller's to look at.
result<size_t> readOnce(link& port, std::span<uint8_t> into, os::deadline& end, tracer* trace,
                        os::deadline sent);

// The echo of a frame just written, read back by `end` and compared:
// "echo: <the read's error>", or "echo differs from what was sent: sent
// HEX, read HEX" (a mismatch). Traced as one echo line, not as reads.
error readEcho(link& port, std::span<const uint8_t> sentBytes, os::deadline& end, tracer* trace,
               os::deadline sent);

// The open of a serial device as the trace tells it: the settings it
// really took, read back (when they cannot be, the ones asked for and
// why), and its transceiver's direction. Reading them back costs calls an
// open otherwise does without: only with a tracer.
void traceSerialOpen(const serial::serialPort& port, std::string_view device, int64_t baud,
                     tracer* trace);
// A connection made: the peer's address and this end's port.
void traceConnect(const net::tcpLink& link, tracer* trace);
// The addresses that did not take a connection, in the order they failed.
void traceConnectFailures(const std::vector<net::connectFailure>& failed, tracer* trace);

}  // namespace vandrik::modbus
